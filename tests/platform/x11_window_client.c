/* A separate X client for the foreground-window tests: opens argv[1], maps a window titled argv[2]
 * that names its own process id (as this process sees it) in _NET_WM_PID, makes it the active
 * window, prints "ready" and runs until killed. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Display* d = XOpenDisplay(argv[1]);
  if (d == NULL) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, (const unsigned char*)argv[2], (int)strlen(argv[2]));
  long pid = (long)getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  (const unsigned char*)&pid, 1);
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  XChangeProperty(d, w, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace, (const unsigned char*)host,
                  (int)strlen(host));
  XMapWindow(d, w);
  long id = (long)w;
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, (const unsigned char*)&id, 1);
  XSync(d, False);
  printf("ready %ld\n", pid);
  fflush(stdout);
  for (;;) pause();
}
