/* A known target on the customer's screen for the demo and end-to-end tests: a window of a
 * known colour at a known place that reports, one JSON line each on stdout, the clicks it
 * receives (root coordinates) and the text typed into it. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Shows a plain X11 window and reports when it is mapped, clicked or typed into. main opens the
   display, creates the window and an input context, then loops on events without end; key presses
   add to one buffer, which is printed whole through put_json_string after each addition. */
static void put_json_string(const char* s) {
  putchar('"');
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    if (*p == '"' || *p == '\\')
      printf("\\%c", *p);
    else if (*p < 0x20)
      printf("\\u%04x", *p);
    else
      putchar(*p);
  }
  putchar('"');
}

int main(int argc, char** argv) {
  int x = argc > 1 ? atoi(argv[1]) : 200, y = argc > 2 ? atoi(argv[2]) : 200;
  int w = argc > 3 ? atoi(argv[3]) : 400, h = argc > 4 ? atoi(argv[4]) : 200;
  /* Set before XOpenIM, which picks the input method by the current locale. */
  setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers("");
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  XSetWindowAttributes a;
  a.background_pixel = 0x2e8b57; /* sea green */
  /* Keeps the window manager from moving or decorating the window. It will not give it focus
     either, so a click does that below. */
  a.override_redirect = True;
  a.event_mask = ButtonPressMask | KeyPressMask | ExposureMask | StructureNotifyMask;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, win);
  XIM im = XOpenIM(d, NULL, NULL, NULL);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          win, XNFocusWindow, win, NULL)
              : NULL;
  char typed[8192] = "";
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    /* Reported only once the server has mapped the window, so a reader does not click too early. */
    if (e.type == MapNotify) {
      printf("{\"event\":\"ready\",\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}\n", x, y, w, h);
      fflush(stdout);
    } else if (e.type == ButtonPress) {
      XSetInputFocus(d, win, RevertToParent, CurrentTime);
      printf("{\"event\":\"click\",\"x\":%d,\"y\":%d,\"button\":%u}\n", e.xbutton.x_root,
             e.xbutton.y_root, e.xbutton.button);
      fflush(stdout);
    } else if (e.type == KeyPress) {
      char buf[64] = "";
      KeySym ks = 0;
      Status st = 0;
      /* Without an input context, falls back to XLookupString. The size passed leaves room for the
         terminator. */
      int n = ic ? Xutf8LookupString(ic, &e.xkey, buf, sizeof buf - 1, &ks, &st)
                 : XLookupString(&e.xkey, buf, sizeof buf - 1, &ks, NULL);
      /* Control characters such as Backspace and Enter are skipped, so the text only grows: "ab"
         then "c" reports "abc". Input that would overfill the buffer is dropped. */
      if (n > 0 && (unsigned char)buf[0] >= 0x20 && strlen(typed) + n < sizeof typed - 1) {
        buf[n] = 0;
        strcat(typed, buf);
        printf("{\"event\":\"text\",\"text\":");
        put_json_string(typed);
        printf("}\n");
        fflush(stdout);
      }
    }
  }
}
