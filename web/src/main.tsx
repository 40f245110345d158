import { createRoot } from 'react-dom/client';
import App from './App';
import { drivePulses } from './lib/pulses';

drivePulses();

createRoot(document.getElementById('root')!).render(
  <>
    <App />
  </>,
);
