import type { ReactNode } from 'react';
import { motion } from 'framer-motion';
import { Eye, MapPin, Monitor, MousePointer, Shield } from 'lucide-react';
import TopBar from './TopBar';

interface ItemProps {
  icon: ReactNode;
  title: string;
  desc: string;
}

export function ConsentItem({ icon, title, desc }: ItemProps) {
  return (
    <div className="consent-item">
      <div className="consent-item-icon">{icon}</div>
      <div>
        <div className="consent-item-title">{title}</div>
        <div className="consent-item-desc">{desc}</div>
      </div>
    </div>
  );
}

interface Props {
  user: { plan_type?: string } | null;
  project: { name?: string } | null;
  onAccept: () => void;
  onDecline: () => void;
}

export default function ConsentScreen({ user, project, onAccept, onDecline }: Props) {
  const plan = user?.plan_type;
  const capturesScreens = plan === 'Premium' || plan === 'Trial';
  return (
    <div className="projects-layout">
      <TopBar user={null} />
      <div className="consent-scroll">
        <motion.div
          className="consent-card"
          initial={{ opacity: 0, scale: 0.97 }}
          animate={{ opacity: 1, scale: 1 }}
          transition={{ duration: 0.25, ease: 'easeOut' }}
        >
          <div className="consent-header">
            <div className="consent-icon">
              <Shield size={22} />
            </div>
            <h2>Tracking Permissions</h2>
            <p>
              About to track <b>{project?.name}</b>. Here's what's collected.
            </p>
          </div>
          <div className="consent-body">
            {capturesScreens && (
              <ConsentItem icon={<Eye size={16} />} title="Screenshots" desc="Up to 3 random captures every 10 min to verify work." />
            )}
            {capturesScreens && (
              <ConsentItem
                icon={<Monitor size={16} />}
                title="Active Application"
                desc="Names of active windows (e.g. Chrome, VS Code)."
              />
            )}
            <ConsentItem icon={<MousePointer size={16} />} title="Activity Counts" desc="Mouse clicks and keystrokes count (not content)." />
            <ConsentItem icon={<MapPin size={16} />} title="General Location" desc="IP-based location for security auditing." />
            <div className="consent-note">
              Data is encrypted and only visible to your organization's admins. You can stop at any time.
            </div>
          </div>
          <div className="consent-actions">
            <button type="button" className="btn btn-primary btn-block" onClick={onAccept}>
              I Understand — Start Tracking
            </button>
            <button type="button" className="btn btn-secondary btn-block" onClick={onDecline}>
              Cancel
            </button>
          </div>
        </motion.div>
      </div>
    </div>
  );
}
