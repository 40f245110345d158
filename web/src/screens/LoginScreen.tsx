import { useState, type FormEvent } from 'react';
import { requestPasswordReset } from '../lib/session';

interface Props {
  onLogin: (email: string, password: string) => Promise<string | null>;
  rememberMe: boolean;
  setRememberMe: (v: boolean) => void;
}

export default function LoginScreen({ onLogin, rememberMe, setRememberMe }: Props) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [resetSent, setResetSent] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setBusy(true);
    const msg = await onLogin(email.trim(), password);
    if (msg) setError(msg);
    setBusy(false);
  };

  const reset = async () => {
    setError(null);
    try {
      await requestPasswordReset(email.trim());
      setResetSent(true);
    } catch (err) {
      setError((err as Error).message);
    }
  };

  return (
    <div className="login-screen">
      <h1>Welcome back</h1>
      <form onSubmit={submit}>
        <label>
          Email
          <input type="email" required value={email} onChange={(e) => setEmail(e.target.value)} />
        </label>
        <label>
          Password
          <input type="password" required value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <label className="checkbox-wrap">
          <input type="checkbox" checked={rememberMe} onChange={(e) => setRememberMe(e.target.checked)} />
          Keep me signed in
        </label>
        {error && <div className="alert alert-error">{error}</div>}
        <button type="submit" disabled={busy}>
          {busy ? 'Signing in…' : 'Sign In'}
        </button>
        <button type="button" onClick={reset}>
          Send Reset Link
        </button>
        {resetSent && <p>Check your email</p>}
      </form>
    </div>
  );
}
