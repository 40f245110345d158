import { useState } from 'react';
import type { Member } from '../lib/session';

interface Props {
  user: Member;
  onBack: () => void;
  onLogout: () => void;
  onDeleteAccount: () => Promise<void>;
}

export default function SettingsScreen({ user, onBack, onLogout, onDeleteAccount }: Props) {
  const [error, setError] = useState<string | null>(null);
  return (
    <div className="settings-screen">
      <button onClick={onBack}>Back</button>
      <div>{user.email}</div>
      <button onClick={onLogout}>Sign Out</button>
      <button
        className="delete-account"
        onClick={() => onDeleteAccount().catch((err) => setError((err as Error).message))}
      >
        Delete Account
      </button>
      {error && <div className="alert alert-error">{error}</div>}
    </div>
  );
}
