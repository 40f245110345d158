// Notifications that follow the member's settings on their own: reminders
// while not tracking, and the screenshot alert.

import { useEffect } from 'react';
import type { Member } from '../lib/session';
import { TrackerApi, unsubscribeLater } from '../lib/trackerApi';
import { notificationSettings } from '../lib/tracking';

export function useAlerts(
  user: Member | null,
  userRef: { current: Member | null },
  isTracking: boolean,
  isTrackingRef: { current: boolean },
) {
  // Work timer: a reminder every interval while signed in and not tracking.
  const alerts = notificationSettings(user);
  useEffect(() => {
    if (!user || isTracking || !alerts.trackingReminders) return;
    const timer = setInterval(() => {
      if (isTrackingRef.current || !notificationSettings(userRef.current).trackingReminders) return;
      TrackerApi.showNotification('⏰ Time to Track?', "You haven't started tracking time yet. Don't forget to clock in!").catch(
        () => undefined,
      );
    }, alerts.reminderMinutes * 60_000);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [user?.id, isTracking, alerts.trackingReminders, alerts.reminderMinutes, isTrackingRef, userRef]);

  // A screenshot taken by the native side, for the page's whole life.
  useEffect(() => {
    const sub = TrackerApi.onScreenshotCaptured(() => {
      if (notificationSettings(userRef.current).screenshotAlerts) {
        TrackerApi.showNotification('📸 Screenshot Captured', 'Your screen activity has been recorded.').catch(() => undefined);
      }
    });
    return () => unsubscribeLater(sub);
  }, [userRef]);
}
