import { useState, type FormEvent } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { ArrowRight, Eye, EyeOff, Lock, Mail, ShieldAlert } from 'lucide-react';
import { requestPasswordReset } from '../lib/session';
import IconField from '../components/IconField';

const EMAIL_PLACEHOLDER = 'you@company.com';

interface Props {
  onLogin: (email: string, password: string) => Promise<string | null>;
  rememberMe: boolean;
  setRememberMe: (v: boolean) => void;
}

function Banner({ text }: { text: string }) {
  return (
    <motion.div
      initial={{ height: 0, opacity: 0 }}
      animate={{ height: 'auto', opacity: 1 }}
      exit={{ height: 0, opacity: 0 }}
      transition={{ duration: 0.2 }}
      style={{ overflow: 'hidden' }}
    >
      <div className="alert alert-warning" role="alert">
        <ShieldAlert size={16} />
        <span>{text}</span>
      </div>
    </motion.div>
  );
}

export default function LoginScreen({ onLogin, rememberMe, setRememberMe }: Props) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [forgot, setForgot] = useState(false);
  const [resetEmail, setResetEmail] = useState('');
  const [sending, setSending] = useState(false);
  const [resetError, setResetError] = useState<string | null>(null);
  const [resetSent, setResetSent] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setSigningIn(true);
    try {
      const message = await onLogin(email.trim(), password);
      if (message) setError(message);
    } finally {
      setSigningIn(false);
    }
  };

  const submitReset = async (e: FormEvent) => {
    e.preventDefault();
    setResetError(null);
    setSending(true);
    try {
      await requestPasswordReset(resetEmail.trim());
      setResetSent(true);
    } catch (err) {
      setResetError((err as Error)?.message || String(err));
    } finally {
      setSending(false);
    }
  };

  const openForgot = () => {
    setForgot(true);
    setResetEmail(email);
    setResetError(null);
  };

  const backToSignIn = () => {
    setForgot(false);
    setResetError(null);
  };

  const backAfterSent = () => {
    setForgot(false);
    setResetSent(false);
    setResetEmail('');
  };

  let form;
  if (!forgot) {
    form = (
      <motion.form
        key="signin"
        className="login-form"
        onSubmit={submit}
        initial={{ opacity: 0, x: -16 }}
        animate={{ opacity: 1, x: 0 }}
        exit={{ opacity: 0, x: 16 }}
        transition={{ duration: 0.2 }}
      >
        <IconField
          id="login-email"
          label="Email"
          icon={Mail}
          type="email"
          required
          autoFocus
          autoComplete="username"
          placeholder={EMAIL_PLACEHOLDER}
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <div className="field-group">
          <div className="field-label-row">
            <label className="field-label" htmlFor="login-password">
              Password
            </label>
            <button type="button" className="link-btn" onClick={openForgot}>
              Forgot password?
            </button>
          </div>
          <div className="field-input-wrap">
            <Lock size={16} className="field-icon" />
            <input
              id="login-password"
              className="field-input has-toggle"
              type={showPassword ? 'text' : 'password'}
              required
              autoComplete="current-password"
              placeholder="••••••••"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button
              type="button"
              className="field-toggle"
              tabIndex={-1}
              title={showPassword ? 'Hide password' : 'Show password'}
              aria-label={showPassword ? 'Hide password' : 'Show password'}
              onClick={() => setShowPassword((v) => !v)}
            >
              {showPassword ? <EyeOff size={16} /> : <Eye size={16} />}
            </button>
          </div>
        </div>
        <AnimatePresence initial={false}>{error && <Banner key="error" text={error} />}</AnimatePresence>
        <label className="checkbox-wrap">
          <input type="checkbox" checked={rememberMe} onChange={(e) => setRememberMe(e.target.checked)} />
          Keep me signed in
        </label>
        <button type="submit" className="btn btn-primary login-submit" disabled={signingIn}>
          {signingIn ? (
            'Signing in…'
          ) : (
            <>
              Sign In <ArrowRight size={16} />
            </>
          )}
        </button>
      </motion.form>
    );
  } else if (!resetSent) {
    form = (
      <motion.form
        key="reset"
        className="login-form"
        onSubmit={submitReset}
        initial={{ opacity: 0, x: 16 }}
        animate={{ opacity: 1, x: 0 }}
        exit={{ opacity: 0, x: -16 }}
        transition={{ duration: 0.2 }}
      >
        <IconField
          id="reset-email"
          label="Your Email"
          icon={Mail}
          type="email"
          required
          autoFocus
          placeholder={EMAIL_PLACEHOLDER}
          value={resetEmail}
          onChange={(e) => setResetEmail(e.target.value)}
        />
        <AnimatePresence initial={false}>{resetError && <Banner key="reset-error" text={resetError} />}</AnimatePresence>
        <button type="submit" className="btn btn-primary login-submit" disabled={sending || resetEmail.trim() === ''}>
          {sending ? (
            'Sending…'
          ) : (
            <>
              Send Reset Link <ArrowRight size={16} />
            </>
          )}
        </button>
        <button type="button" className="btn btn-ghost btn-block" onClick={backToSignIn}>
          ← Back to Sign In
        </button>
      </motion.form>
    );
  } else {
    form = (
      <motion.div
        key="sent"
        className="reset-sent"
        initial={{ opacity: 0, x: 16 }}
        animate={{ opacity: 1, x: 0 }}
        exit={{ opacity: 0, x: -16 }}
        transition={{ duration: 0.2 }}
      >
        <div className="reset-sent-icon">📧</div>
        <h3 className="heading-3">Check your email</h3>
        <p>
          A reset link was sent to <b>{resetEmail}</b>. Open it to set a new password.
        </p>
        <button type="button" className="btn btn-secondary btn-block" onClick={backAfterSent}>
          Back to Sign In
        </button>
      </motion.div>
    );
  }

  return (
    <div className="login-screen">
      <motion.div
        className="login-card"
        initial={{ opacity: 0, y: 16 }}
        animate={{ opacity: 1, y: 0 }}
        transition={{ duration: 0.3, delay: 0.05 }}
      >
        <div className="brand-header">
          <img src="/logo.png" alt="Velgrove" className="brand-logo" width={64} height={64} />
          <div>
            <h1>{forgot ? 'Reset Password' : 'Welcome back'}</h1>
            <p>{forgot ? 'Enter your email for a reset link' : 'Sign in to Velgrove'}</p>
          </div>
        </div>
        <AnimatePresence mode="wait" initial={false}>
          {form}
        </AnimatePresence>
      </motion.div>
    </div>
  );
}
