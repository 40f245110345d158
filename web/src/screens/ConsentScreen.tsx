interface Props {
  user: { plan_type?: string } | null;
  project: { name?: string } | null;
  onAccept: () => void;
  onDecline: () => void;
}

export default function ConsentScreen({ project, onAccept, onDecline }: Props) {
  return (
    <div className="consent-screen">
      <h2>Tracking Permissions</h2>
      <p>
        About to track <b>{project?.name}</b>. Here's what's collected.
      </p>
      <div className="consent-actions">
        <button onClick={onAccept}>I Understand — Start Tracking</button>
        <button onClick={onDecline}>Cancel</button>
      </div>
    </div>
  );
}
