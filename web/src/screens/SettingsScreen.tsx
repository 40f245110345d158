import { useEffect, useRef, useState, type ChangeEvent } from 'react';
import { createPortal } from 'react-dom';
import { ArrowLeft, Bell, LogOut, Mail, Phone, Save, ShieldCheck, Trash2, User } from 'lucide-react';
import SignedImage, { imageSource } from '../components/SignedImage';
import IconField from '../components/IconField';
import { TrackerApi } from '../lib/trackerApi';
import type { Member } from '../lib/session';
import { AvatarRefused, organizationName, uploadAvatar, type ProfileFields } from './profile';

// A small white arrow into a tray.
const UPLOAD_GLYPH =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="2.5" ' +
      'stroke-linecap="round" stroke-linejoin="round"><path d="M12 15V3"/><path d="m7 8 5-5 5 5"/>' +
      '<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/></svg>',
  );

interface Props {
  user: Member;
  onSave: (fields: ProfileFields) => Promise<void>;
  onBack: () => void;
  onLogout: () => void;
  onDeleteAccount: () => Promise<void>;
}

function Toggle({
  label,
  desc,
  checked,
  onChange,
}: {
  label: string;
  desc: string;
  checked: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <div className="toggle-row">
      <div className="toggle-info">
        <span className="toggle-label">{label}</span>
        <span className="toggle-desc">{desc}</span>
      </div>
      <label className="switch">
        <input type="checkbox" aria-label={label} checked={checked} onChange={(e) => onChange(e.target.checked)} />
        <span className="slider round" />
      </label>
    </div>
  );
}

export default function SettingsScreen({ user, onSave, onBack, onLogout, onDeleteAccount }: Props) {
  const stored = user.custom_fields?.notification_settings ?? {};
  const [name, setName] = useState<string>(user.full_name ?? '');
  const [phone, setPhone] = useState<string>(user.phone ?? '');
  const [avatar, setAvatar] = useState<string>(user.avatar_url ?? '');
  const [trackingAlerts, setTrackingAlerts] = useState(stored.tracking_alerts !== false);
  const [screenshotAlerts, setScreenshotAlerts] = useState(stored.screenshot_alerts !== false);
  const [trackingReminders, setTrackingReminders] = useState(stored.tracking_reminders !== false);
  const [saving, setSaving] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [uploadRefusal, setUploadRefusal] = useState<string | null>(null);
  const [orgName, setOrgName] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);

  const orgId = user.organization_id;
  useEffect(() => {
    TrackerApi.setCloseBehavior('quit').catch(() => undefined);
    if (!orgId) return;
    let current = true;
    organizationName(orgId)
      .then((n) => {
        if (current && n) setOrgName(n);
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [orgId]);

  const plan = user.plan_type;
  const capturesScreens = plan === 'Premium' || plan === 'Trial';

  const onFile = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    if (!file) return;
    setUploading(true);
    setUploadRefusal(null);
    try {
      setAvatar(await uploadAvatar(orgId, user.id, file));
    } catch (err) {
      console.error('Upload failed:', (err as Error)?.message ?? err);
      if (err instanceof AvatarRefused) setUploadRefusal(err.message);
    } finally {
      setUploading(false);
    }
  };

  const save = async () => {
    setSaving(true);
    const notification_settings = {
      ...(user.custom_fields?.notification_settings ?? {}),
      tracking_alerts: trackingAlerts,
      screenshot_alerts: screenshotAlerts,
      tracking_reminders: trackingReminders,
    };
    const custom_fields = { ...(user.custom_fields ?? {}), notification_settings, close_behavior: 'quit' };
    try {
      await onSave({
        full_name: name,
        phone,
        work_phone: phone,
        personal_phone: phone,
        avatar_url: avatar,
        custom_fields,
      });
    } finally {
      TrackerApi.setCloseBehavior('quit').catch(() => undefined);
      setSaving(false);
    }
  };

  const confirmDelete = async () => {
    setDeleting(true);
    setDeleteError(null);
    try {
      await onDeleteAccount();
    } catch (err) {
      setDeleteError((err as Error)?.message || 'Failed to delete account. Please try again.');
      setDeleting(false);
    }
  };

  return (
    <div className="settings-screen">
      <div className="settings-header">
        <button type="button" className="settings-back-btn" aria-label="Back" onClick={onBack}>
          <ArrowLeft size={18} />
        </button>
        <div className="settings-header-titles">
          <h1>Settings</h1>
          <p>Personalize your experience</p>
        </div>
      </div>

      <div className="settings-content">
        <div className="settings-card profile-card">
          <div className="avatar-section">
            <div className="avatar-preview-container">
              {imageSource(avatar) ? (
                <SignedImage path={avatar} bucket="avatars" className="avatar-preview-large" alt="Avatar" />
              ) : (
                <div className="avatar-placeholder-large">
                  <User size={34} />
                </div>
              )}
              <button
                type="button"
                className="btn-avatar-edit"
                title="Change Avatar"
                disabled={uploading}
                onClick={() => fileInput.current?.click()}
              >
                {uploading ? '...' : <img src={UPLOAD_GLYPH} alt="Upload" />}
              </button>
              <input ref={fileInput} type="file" accept="image/*" hidden onChange={onFile} />
            </div>
            <div className="profile-identity">
              <span className="profile-name">{name || 'Your Name'}</span>
              <span className="profile-email">{user.email}</span>
              {orgName && <span className="profile-org">{orgName}</span>}
              {uploadRefusal && (
                <span className="avatar-upload-refused" role="alert">
                  {uploadRefusal}
                </span>
              )}
            </div>
          </div>
        </div>

        <div className="settings-section">
          <div className="section-header">
            <span className="section-title">
              <User size={16} className="section-icon" />
              Personal Information
            </span>
          </div>
          <div className="settings-group">
            <IconField
              id="settings-name"
              label="Full Name"
              icon={User}
              type="text"
              placeholder="John Doe"
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
            <IconField
              id="settings-phone"
              label="Phone Number"
              icon={Phone}
              type="tel"
              placeholder="+1 (555) 000-0000"
              value={phone}
              onChange={(e) => setPhone(e.target.value)}
            />
            <IconField
              id="settings-email"
              label="Email Address"
              icon={Mail}
              type="email"
              value={user.email ?? ''}
              disabled
              readOnly
              after={
                <span className="verified-badge">
                  <ShieldCheck size={11} />
                  VERIFIED
                </span>
              }
            />
          </div>
        </div>

        <div className="settings-section">
          <div className="section-header">
            <span className="section-title">
              <Bell size={16} className="section-icon" />
              Notifications
            </span>
          </div>
          <div className="settings-group">
            <Toggle
              label="Tracking Alerts"
              desc="Notify when tracking starts/stops"
              checked={trackingAlerts}
              onChange={setTrackingAlerts}
            />
            {capturesScreens && (
              <Toggle
                label="Screenshot Alerts"
                desc="Notify on every screen capture"
                checked={screenshotAlerts}
                onChange={setScreenshotAlerts}
              />
            )}
            <Toggle
              label="Tracking Reminders"
              desc="Nudge if I'm not tracking time"
              checked={trackingReminders}
              onChange={setTrackingReminders}
            />
          </div>
        </div>

        <div className="settings-footer">
          <button type="button" className="btn btn-primary btn-save" disabled={saving || uploading} onClick={save}>
            <Save size={18} />
            {saving ? 'Saving Changes...' : 'Save Changes'}
          </button>
          <button
            type="button"
            className="btn-logout-settings"
            onClick={() => {
              onBack();
              onLogout();
            }}
          >
            <LogOut size={16} />
            Log Out
          </button>
          <button
            type="button"
            className="btn-delete-account"
            style={{
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              gap: '.5rem',
              width: '100%',
              padding: '.875rem',
              borderRadius: 'var(--r-xl)',
              background: 'transparent',
              border: '1px solid var(--danger)',
              color: 'var(--danger)',
              fontSize: '.875rem',
              fontWeight: 600,
            }}
            onClick={() => {
              setDialogOpen(true);
              setDeleteError(null);
            }}
          >
            <Trash2 size={16} />
            Delete My Account
          </button>
        </div>
      </div>

      {dialogOpen &&
        createPortal(
          <div
            className="delete-dialog-backdrop"
            style={{
              position: 'fixed',
              inset: 0,
              zIndex: 10000,
              background: 'rgba(0, 0, 0, 0.65)',
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'center',
              padding: '1.5rem',
            }}
          >
            <div
              className="delete-dialog"
              role="dialog"
              aria-modal="true"
              style={{
                width: '100%',
                maxWidth: 360,
                background: 'var(--surface)',
                border: '1px solid var(--border)',
                borderRadius: 'var(--r-xl)',
                boxShadow: 'var(--shadow-lg)',
                padding: '1.5rem',
                color: 'var(--text-secondary)',
                display: 'flex',
                flexDirection: 'column',
                alignItems: 'center',
                gap: '.75rem',
                textAlign: 'center',
              }}
            >
              <div
                style={{
                  width: 48,
                  height: 48,
                  borderRadius: '50%',
                  background: 'var(--danger-bg)',
                  color: 'var(--danger)',
                  display: 'flex',
                  alignItems: 'center',
                  justifyContent: 'center',
                }}
              >
                <Trash2 size={22} />
              </div>
              <h3 className="heading-2">Delete Account?</h3>
              <p style={{ fontSize: '.8125rem' }}>
                This will permanently delete your account and all associated tracked time, screenshots, and activity data.{' '}
                <b>This cannot be undone.</b>
              </p>
              {deleteError && (
                <p className="delete-error" style={{ color: 'var(--danger)', fontSize: '.8125rem', fontWeight: 600 }}>
                  {deleteError}
                </p>
              )}
              <div style={{ display: 'flex', gap: '.5rem', width: '100%', marginTop: '.25rem' }}>
                <button
                  type="button"
                  className="btn btn-secondary"
                  style={{ flex: 1 }}
                  disabled={deleting}
                  onClick={() => setDialogOpen(false)}
                >
                  Cancel
                </button>
                <button
                  type="button"
                  className="btn"
                  style={{ flex: 1, background: 'var(--danger)', color: '#fff', fontWeight: 600 }}
                  disabled={deleting}
                  onClick={confirmDelete}
                >
                  {deleting ? 'Deleting...' : 'Yes, Delete'}
                </button>
              </div>
            </div>
          </div>,
          document.body,
        )}
    </div>
  );
}
