/* A known target on the customer's screen (Windows): an edit box of a known colour at a
 * known place that reports, one JSON line each on stdout, the clicks it receives (screen
 * coordinates) and its text after every change. */
#define UNICODE
#define _UNICODE
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

/* Covers a borderless topmost popup with one edit control and turns its notifications into events
   for a process reading stdout. main creates the brush, the window and the edit, prints the ready
   line and pumps messages; proc prints the click and text events. Lines are flushed as they are
   written, since a pipe would otherwise buffer them. The two handles here are shared by main and
   proc. */
static HWND edit;
static HBRUSH brush;

static void put_json_utf8(const wchar_t* w) {
  /* Large enough for proc's text: 4095 UTF-16 units take at most 3 bytes each, 12285 plus the
     terminator. */
  char buf[16384];
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, NULL, NULL);
  if (n <= 0) buf[0] = 0;
  putchar('"');
  for (const unsigned char* p = (const unsigned char*)buf; *p; ++p) {
    if (*p == '"' || *p == '\\')
      printf("\\%c", *p);
    else if (*p < 0x20)
      printf("\\u%04x", *p);
    else
      putchar(*p);
  }
  putchar('"');
}

static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    /* The edit covers the client area and receives the clicks itself, so the parent hears of them
       only through this message. */
    case WM_PARENTNOTIFY:
      if (LOWORD(wp) == WM_LBUTTONDOWN || LOWORD(wp) == WM_RBUTTONDOWN) {
        /* The casts to short keep negative coordinates negative. */
        POINT pt = {(short)LOWORD(lp), (short)HIWORD(lp)};
        ClientToScreen(hwnd, &pt);
        printf("{\"event\":\"click\",\"x\":%ld,\"y\":%ld,\"button\":%d}\n", pt.x, pt.y,
               LOWORD(wp) == WM_LBUTTONDOWN ? 1 : 3);
        fflush(stdout);
      }
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == EN_CHANGE) {
        wchar_t text[4096];
        GetWindowTextW(edit, text, 4096);
        printf("{\"event\":\"text\",\"text\":");
        put_json_utf8(text);
        printf("}\n");
        fflush(stdout);
      }
      return 0;
    case WM_CTLCOLOREDIT:
      SetBkColor((HDC)wp, RGB(0x2e, 0x8b, 0x57));
      SetTextColor((HDC)wp, RGB(255, 255, 255));
      /* The returned brush fills the control; SetBkColor above covers only the area behind the
         characters. */
      return (LRESULT)brush;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int main(int argc, char** argv) {
  int x = argc > 1 ? atoi(argv[1]) : 200, y = argc > 2 ? atoi(argv[2]) : 200;
  int w = argc > 3 ? atoi(argv[3]) : 400, h = argc > 4 ? atoi(argv[4]) : 200;
  brush = CreateSolidBrush(RGB(0x2e, 0x8b, 0x57));
  WNDCLASSW wc = {0};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(NULL);
  wc.lpszClassName = L"QuorvelTarget";
  wc.hbrBackground = brush;
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, L"QuorvelTarget", L"target", WS_POPUP | WS_VISIBLE, x,
                              y, w, h, NULL, NULL, wc.hInstance, NULL);
  edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0,
                         0, w, h, hwnd, (HMENU)1, wc.hInstance, NULL);
  printf("{\"event\":\"ready\",\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}\n", x, y, w, h);
  fflush(stdout);
  MSG m;
  while (GetMessageW(&m, NULL, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
