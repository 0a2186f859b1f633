/* The changing region for the latency measurement: an override-redirect window at a known
 * place whose colour is set by one line "RRGGBB" on stdin; it answers "ok" once the X server
 * has drawn it. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  int x = argc > 1 ? atoi(argv[1]) : 100, y = argc > 2 ? atoi(argv[2]) : 100;
  int w = argc > 3 ? atoi(argv[3]) : 200, h = argc > 4 ? atoi(argv[4]) : 200;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  XSetWindowAttributes a;
  a.override_redirect = True;
  a.background_pixel = 0;
  Window win =
      XCreateWindow(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    unsigned long rgb = strtoul(line, NULL, 16);
    XSetWindowBackground(d, win, rgb);
    XClearWindow(d, win);
    XRaiseWindow(d, win);
    XSync(d, False);
    printf("ok\n");
    fflush(stdout);
  }
  return 0;
}
