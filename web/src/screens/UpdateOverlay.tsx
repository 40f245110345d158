import { useEffect, useRef } from 'react';
import { RefreshCw } from 'lucide-react';

export interface UpdateState {
  /** Set once an update has been announced; the overlay shows while it is. */
  version: string | null;
  installing: boolean;
  progress: number;
  retry: () => void;
  /** Hides the overlay (after a failure or during the download) and leaves the release for the next start. */
  goOn: () => void;
}

/**
 * While the overlay is up nothing behind it can be reached, by pointer or
 * keyboard: the views, the footer and anything shown over them are inert.
 */
function useInertBehind(overlay: React.RefObject<HTMLDivElement | null>, active: boolean) {
  useEffect(() => {
    const el = overlay.current;
    if (!active || !el) return;
    const behind = new Set<Element>();
    for (const sib of el.parentElement?.children ?? []) if (sib !== el) behind.add(sib);
    const root = el.closest('#root');
    for (const child of document.body.children) if (child !== root && child.tagName !== 'SCRIPT') behind.add(child);
    const marked = [...behind].filter((node) => !node.hasAttribute('inert'));
    marked.forEach((node) => node.setAttribute('inert', ''));
    // a view or overlay added later is covered as well
    const watch = new MutationObserver((changes) => {
      for (const change of changes)
        for (const node of change.addedNodes)
          if (node instanceof Element && node !== el && !node.contains(el) && node.tagName !== 'SCRIPT') {
            node.setAttribute('inert', '');
            marked.push(node);
          }
    });
    if (el.parentElement) watch.observe(el.parentElement, { childList: true });
    watch.observe(document.body, { childList: true });
    return () => {
      watch.disconnect();
      marked.forEach((node) => node.removeAttribute('inert'));
    };
  }, [overlay, active]);
}

export default function UpdateOverlay({ version, installing, progress, retry, goOn }: UpdateState) {
  const ref = useRef<HTMLDivElement>(null);
  useInertBehind(ref, version !== null);
  if (version === null) return null;
  const done = progress === 100;
  return (
    <div
      ref={ref}
      className="update-overlay"
      role="dialog"
      aria-modal="true"
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 100000,
        background: '#001338',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        padding: 24,
        userSelect: 'none',
      }}
    >
      <div style={{ width: '100%', maxWidth: 400, display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 32 }}>
        <img
          src="/header-white.svg"
          alt="Velgrove"
          className="update-overlay-logo"
          style={{ height: 64, filter: 'drop-shadow(0 0 20px rgba(250, 204, 21, 0.6))' }}
        />
        <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 10, textAlign: 'center' }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
            <RefreshCw size={28} color="#facc15" className="animate-spin" />
            <h1
              className="update-title"
              style={{ fontSize: 24, fontWeight: 800, color: '#fff', letterSpacing: '-0.025em', fontFamily: 'inherit' }}
            >
              Updating Velgrove
            </h1>
          </div>
          <p className="update-line" style={{ fontSize: 14, fontWeight: 500, color: '#cbd5e1' }}>
            Installing Version {version} — Please do not close the application.
          </p>
        </div>
        {installing ? (
          <div className="update-progress" style={{ width: '100%', display: 'flex', flexDirection: 'column', gap: 10 }}>
            <div
              style={{ display: 'flex', justifyContent: 'space-between', fontSize: 12, fontWeight: 700, color: '#94a3b8' }}
            >
              <span className="update-phase">{done ? 'Installing...' : 'Downloading assets...'}</span>
              <span className="update-percent" style={{ color: '#facc15', fontFamily: 'monospace' }}>
                {progress}%
              </span>
            </div>
            <div
              className="update-bar"
              style={{
                height: 12,
                borderRadius: 9999,
                padding: 2,
                background: 'rgba(255,255,255,0.05)',
                border: '1px solid rgba(255,255,255,0.05)',
                overflow: 'hidden',
              }}
            >
              <div
                className="update-bar-fill"
                style={{
                  width: `${Math.max(0, Math.min(100, progress))}%`,
                  height: '100%',
                  borderRadius: 9999,
                  background: 'linear-gradient(to right, #facc15, #eab308)',
                  boxShadow: '0 0 10px rgba(250, 204, 21, 0.4)',
                  transition: 'width 300ms ease-out',
                }}
              />
            </div>
            {done && (
              <p
                className="update-overlay-bounce update-finalizing"
                style={{ fontSize: 12, fontWeight: 600, color: '#94a3b8', textAlign: 'center', marginTop: 6 }}
              >
                Finalizing installation and restarting...
              </p>
            )}
          </div>
        ) : (
          <div
            className="update-failed"
            style={{
              width: '100%',
              padding: 16,
              background: 'rgba(127,29,29,0.4)',
              border: '1px solid rgba(239,68,68,0.2)',
              color: '#fca5a5',
              fontSize: 14,
              borderRadius: 12,
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'space-between',
              gap: 12,
            }}
          >
            <b>Update Failed</b>
            <button
              type="button"
              onClick={retry}
              style={{
                background: '#dc2626',
                color: '#fff',
                fontWeight: 700,
                fontSize: 12,
                borderRadius: 8,
                border: 'none',
                padding: '6px 12px',
              }}
            >
              Retry Update
            </button>
          </div>
        )}
        {/* Without administrator rights an install can fail every time, and a slow network can
            make the download take long; the member can go on working (the download then ends)
            and gets the release again at the next start. Once the package is in, it is too late. */}
        {!(installing && done) && (
          <button
            type="button"
            className="update-go-on"
            onClick={goOn}
            style={{
              background: 'transparent',
              border: 'none',
              color: '#cbd5e1',
              fontSize: 13,
              fontWeight: 600,
              textDecoration: 'underline',
              textUnderlineOffset: 3,
              padding: '4px 8px',
              marginTop: -16,
              cursor: 'pointer',
            }}
          >
            Continue Without Updating
          </button>
        )}
      </div>
    </div>
  );
}
