import type { ComponentType, InputHTMLAttributes, ReactNode } from 'react';

interface IconFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  id: string;
  label: ReactNode;
  icon: ComponentType<{ size?: number; className?: string }>;
  /** Shown inside the box after the input (e.g. a badge). */
  after?: ReactNode;
}

/** A labelled text input with an icon inside its box; greyed out when disabled. */
export default function IconField({ id, label, icon: Icon, after, disabled, ...input }: IconFieldProps) {
  return (
    <div className="field-group">
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      <div className={disabled ? 'field-input-wrap disabled' : 'field-input-wrap'}>
        <Icon size={16} className="field-icon" />
        <input id={id} className="field-input" disabled={disabled} {...input} />
        {after}
      </div>
    </div>
  );
}
