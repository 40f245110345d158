#!/usr/bin/python3
"""X11 steps xdotool lacks, for the end-to-end scenarios.

  x11.py cover              map a window over the whole screen, give it the focus, print its id, stay until killed
  x11.py close WINDOW       send WM_DELETE_WINDOW, as a window manager's close button does
  x11.py above WINDOW OTHER print "yes" when WINDOW is stacked above OTHER among the root's children
  x11.py focus              print the id of the window holding the input focus
"""
import os
import signal
import sys

from Xlib import X, display, protocol


def top_level(d, window_id):
    """The root's child that holds the window (the window itself when no manager reparents it)."""
    root = d.screen().root
    w = d.create_resource_object('window', window_id)
    while True:
        tree = w.query_tree()
        if tree.parent.id == root.id or tree.parent.id == 0:
            return w
        w = tree.parent


def cover(d):
    s = d.screen()
    w = s.root.create_window(0, 0, s.width_in_pixels, s.height_in_pixels, 0, s.root_depth,
                             background_pixel=s.white_pixel, event_mask=X.ExposureMask | X.StructureNotifyMask)
    w.set_wm_name('e2e cover')
    w.set_wm_class('e2ecover', 'E2ECover')
    w.change_property(d.intern_atom('_NET_WM_NAME'), d.intern_atom('UTF8_STRING'), 8, b'Quarterly report - e2e cover')
    w.change_property(d.intern_atom('_NET_WM_PID'), X.Atom.CARDINAL if hasattr(X, 'Atom') else 6, 32, [os.getpid()])
    w.map()
    # Focus goes only to a window that is shown: wait until it is (a window manager may take its time).
    while d.next_event().type != X.MapNotify:
        pass
    w.raise_window()
    w.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    print(hex(w.id), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        d.next_event()


def close(d, window_id):
    w = d.create_resource_object('window', window_id)
    protocols = d.intern_atom('WM_PROTOCOLS')
    delete = d.intern_atom('WM_DELETE_WINDOW')
    event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(event, event_mask=X.NoEventMask)
    d.sync()


def above(d, window_id, other_id):
    order = [c.id for c in d.screen().root.query_tree().children]  # bottom to top
    a, b = top_level(d, window_id).id, top_level(d, other_id).id
    print('yes' if order.index(a) > order.index(b) else 'no')


def main():
    d = display.Display()
    cmd = sys.argv[1]
    if cmd == 'cover':
        cover(d)
    elif cmd == 'close':
        close(d, int(sys.argv[2], 0))
    elif cmd == 'above':
        above(d, int(sys.argv[2], 0), int(sys.argv[3], 0))
    elif cmd == 'focus':
        print(hex(d.get_input_focus().focus.id))
    else:
        sys.exit(f'unknown command {cmd}')


if __name__ == '__main__':
    main()
