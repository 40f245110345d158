import { useState } from 'react';
import { Calendar, ChevronDown, ChevronUp, Circle, ClipboardList } from 'lucide-react';
import { countText } from './TopBar';
import { dueDateText, type Task } from './tasks';

interface Props {
  todos: Task[];
  onDone: (id: string) => void;
  disabled?: boolean;
}

export default function TasksPanel({ todos, onDone, disabled = false }: Props) {
  const [open, setOpen] = useState(true);
  if (todos.length === 0) return null;
  return (
    <div className={`tasks-panel${disabled ? ' disabled-actions' : ''}`}>
      <button type="button" className={`tasks-panel-header${open ? ' open' : ''}`} onClick={() => setOpen((v) => !v)}>
        <span className="tasks-panel-title">
          <ClipboardList size={14} />
          My Tasks
          <span className="tasks-badge">{countText(todos.length)}</span>
        </span>
        {open ? <ChevronDown size={16} /> : <ChevronUp size={16} />}
      </button>
      {open && (
        <div className="tasks-list">
          {todos.map((task) => (
            <div key={task.id} className="task-item">
              <button type="button" className="task-check-btn" title="Mark as done" onClick={() => onDone(task.id)}>
                <Circle size={16} />
              </button>
              <div className="task-body">
                <div className="task-title-row">
                  <span className="task-title">{task.title}</span>
                  {task.projectName && <span className="task-project-tag">{task.projectName}</span>}
                </div>
                {task.due_date && (
                  <div className="task-meta">
                    <Calendar size={11} />
                    {dueDateText(task.due_date)}
                  </div>
                )}
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
