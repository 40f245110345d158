// The page's top component: composes one hook per concern and shows the
// current view with the footer beneath it and the update overlay over all.

import { useEffect, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'framer-motion';
import { useLatest } from './hooks/useLatest';
import { TrackerApi } from './lib/trackerApi';
import LoginScreen from './screens/LoginScreen';
import ConsentScreen from './screens/ConsentScreen';
import ProjectsScreen from './screens/ProjectsScreen';
import TrackerScreen from './screens/TrackerScreen';
import SettingsScreen from './screens/SettingsScreen';
import AppFooter from './screens/AppFooter';
import UpdateOverlay from './screens/UpdateOverlay';
import { useTaskFeed } from './screens/tasks';
import { useMember } from './app/useMember';
import { useBackendWatch, useOnline } from './app/useOnline';
import { useStats } from './app/useStats';
import { useTracking } from './app/useTracking';
import { useIdle, useIdleBook } from './app/useIdle';
import { useAlerts } from './app/useAlerts';
import { takeRememberedMark, useSession } from './app/useSession';
import { useTokenHandOver } from './app/useTokenHandOver';
import { useUpdate } from './app/useUpdate';
import type { View } from './types';
import './styles/index.css';

export default function App() {
  const [view, setView] = useState<View>('login');
  const [remembered] = useState(takeRememberedMark);
  const [rememberMe, setRememberMe, rememberMeRef] = useLatest(true);

  const member = useMember();
  const onTodoDone = useTaskFeed(member.user?.id ?? null, member.setTodos);
  const online = useOnline();
  const stats = useStats(member, online, view);
  const idleBook = useIdleBook(member);
  const tracking = useTracking({ member, online, stats, idleBook: idleBook.book, setView });
  const update = useUpdate();
  const idle = useIdle({
    member,
    tracking,
    book: idleBook.book,
    idlePaused: idleBook.idlePaused,
    updateShown: update.version !== null,
  });
  const session = useSession({ member, online, stats, tracking, setView, remembered, rememberMeRef });
  useBackendWatch({ online, signedIn: member.user !== null, isTracking: tracking.isTracking, refresh: stats.refresh });
  useAlerts(member.user, member.userRef, tracking.isTracking, tracking.isTrackingRef);
  useTokenHandOver(remembered);

  useEffect(() => {
    TrackerApi.setCloseBehavior('quit').catch(() => undefined);
  }, []);

  const { user, projects, todos } = member;
  const { activeProject } = tracking;
  let screen: ReactNode = null;
  if (view === 'login') {
    screen = <LoginScreen onLogin={session.onLogin} rememberMe={rememberMe} setRememberMe={setRememberMe} />;
  } else if (view === 'consent') {
    screen = <ConsentScreen project={activeProject} user={user} onAccept={tracking.onAccept} onDecline={tracking.onDecline} />;
  } else if (view === 'tracker' && activeProject) {
    screen = (
      <TrackerScreen
        user={user}
        project={activeProject}
        idlePaused={idleBook.idlePaused}
        onResumeFromIdle={idle.onResumeFromIdle}
        onDiscardIdle={idle.onDiscardIdle}
        liveIdleSeconds={idleBook.liveIdleSeconds}
        onStop={tracking.handleStop}
        onSettings={() => undefined}
        todos={todos}
        onTodoDone={onTodoDone}
        localElapsed={tracking.localElapsed}
        orgTimezone={stats.orgTimezone}
        isPaused={tracking.isPaused}
        onPauseResume={tracking.onPauseResume}
      />
    );
  } else if (view === 'settings' && user) {
    screen = (
      <SettingsScreen
        user={user}
        onSave={session.onSave}
        onBack={() => setView('projects')}
        onLogout={session.onLogout}
        onDeleteAccount={session.onDeleteAccount}
      />
    );
  } else if (user) {
    screen = (
      <ProjectsScreen
        user={user}
        projects={projects}
        onSelect={tracking.onSelect}
        onLogout={session.onLogout}
        onSettings={() => setView('settings')}
        trackingError={tracking.trackingError}
        setTrackingError={tracking.setTrackingError}
        todos={todos}
        onTodoDone={onTodoDone}
        orgTimezone={stats.orgTimezone}
        sessionId={tracking.sessionId}
      />
    );
  }

  return (
    <div className="app-container">
      <UpdateOverlay {...update} />
      <AnimatePresence mode="wait">
        <motion.div
          key={view}
          className="app-view"
          initial={{ opacity: 0, y: 8 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -8 }}
          transition={{ duration: 0.2, ease: 'easeInOut' }}
        >
          {screen}
        </motion.div>
      </AnimatePresence>
      <AppFooter
        lastSyncTime={stats.lastSyncTime}
        isSyncing={stats.isSyncing}
        onSync={stats.handleSync}
        isOnline={online.isOnline}
        signedIn={member.user !== null}
      />
    </div>
  );
}
