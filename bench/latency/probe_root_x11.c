/* A change over a redraw of the whole desktop: the root window's picture as it is at the
 * start, put back whole on every line "RRGGBB" on stdin with only a square at a known place
 * in that colour (the rest byte for byte as before). Answers "ready" once it holds the
 * picture and "ok" once the X server has drawn each redraw. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  int x = argc > 1 ? atoi(argv[1]) : 840, y = argc > 2 ? atoi(argv[2]) : 420;
  int w = argc > 3 ? atoi(argv[3]) : 240, h = argc > 4 ? atoi(argv[4]) : 240;
  /* "background": the picture becomes the root's background (as a wallpaper is set);
   * otherwise it is drawn onto the root window. */
  int as_background = argc > 5 && strcmp(argv[5], "background") == 0;
  /* "strips": drawn top to bottom in bands of 16 rows, each on its way before the next (a
   * slow program's redraw, which a grab can meet half done). */
  int in_strips = argc > 5 && strcmp(argv[5], "strips") == 0;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  /* The desktop without any window: the root's own background, drawn fresh. */
  XClearWindow(d, root);
  XSync(d, False);
  XImage* base =
      XGetImage(d, root, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height, AllPlanes, ZPixmap);
  if (!base) {
    fprintf(stderr, "cannot read the root window\n");
    return 1;
  }
  GC gc = XCreateGC(d, root, 0, NULL);
  printf("ready\n");
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    unsigned long rgb = strtoul(line, NULL, 16);
    XImage* img = XSubImage(base, 0, 0, (unsigned)base->width, (unsigned)base->height);
    for (int yy = y; yy < y + h && yy < img->height; ++yy)
      for (int xx = x; xx < x + w && xx < img->width; ++xx) XPutPixel(img, xx, yy, rgb);
    if (as_background) {
      /* As a desktop program sets its wallpaper: a new background, the root cleared to it. */
      Pixmap pm = XCreatePixmap(d, root, (unsigned)img->width, (unsigned)img->height,
                                (unsigned)attrs.depth);
      XPutImage(d, pm, gc, img, 0, 0, 0, 0, (unsigned)img->width, (unsigned)img->height);
      XSetWindowBackgroundPixmap(d, root, pm);
      XClearWindow(d, root);
      XFreePixmap(d, pm);
    } else if (in_strips) {
      for (int top = 0; top < img->height; top += 16) {
        int rows = img->height - top < 16 ? img->height - top : 16;
        XPutImage(d, root, gc, img, 0, top, 0, top, (unsigned)img->width, (unsigned)rows);
        XSync(d, False);
      }
    } else {
      /* Windows on top (the client's panel) stay as they are: the default GC clips by them. */
      XPutImage(d, root, gc, img, 0, 0, 0, 0, (unsigned)img->width, (unsigned)img->height);
    }
    XSync(d, False);
    XDestroyImage(img);
    printf("ok\n");
    fflush(stdout);
  }
  return 0;
}
