// Launch to first picture, timed from outside: starts a viewer and watches
// the X screen until a run of pixels of the picture's marker colour shows,
// so any viewer (ours, feh, ...) is timed the same way.
//
//   orvalis_launch_probe RRGGBB [--hold MS] -- COMMAND [ARGS...]
//   prints the milliseconds from the start of COMMAND to the marker on screen;
//   with --hold, MS later also the viewer's resident and peak memory (KiB)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool Near(int A, int B) { return A - B < 24 && B - A < 24; }

// A run of 16 marker pixels on one of seven rows across the screen.
bool MarkerShown(xcb_connection_t* C, xcb_window_t Root, int W, int H, int R, int G, int B) {
  for (int k = 1; k < 8; ++k) {
    xcb_get_image_cookie_t cookie = xcb_get_image(C, XCB_IMAGE_FORMAT_Z_PIXMAP, Root, 0, int16_t(H * k / 8),
                                                  uint16_t(W), 1, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(C, cookie, nullptr);
    if (!reply) continue;
    const uint8_t* p = xcb_get_image_data(reply);
    const int n = xcb_get_image_data_length(reply) / 4;
    int run = 0;
    bool found = false;
    for (int x = 0; x < n && !found; ++x, p += 4) {
      run = Near(p[2], R) && Near(p[1], G) && Near(p[0], B) ? run + 1 : 0;
      found = run >= 16;
    }
    std::free(reply);
    if (found) return true;
  }
  return false;
}

}  // namespace

// VmRSS and VmHWM of Pid, in KiB.
std::string Memory(pid_t Pid) {
  std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
  std::string line, rss = "?", hwm = "?";
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::to_string(std::atol(line.c_str() + 6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::to_string(std::atol(line.c_str() + 6));
  }
  return rss + " " + hwm;
}

int main(int argc, char** argv) {
  int hold = -1, at = 2;
  if (argc > 4 && std::strcmp(argv[2], "--hold") == 0) {
    hold = std::atoi(argv[3]);
    at = 4;
  }
  if (argc < at + 2 || std::strcmp(argv[at], "--") != 0) {
    std::fprintf(stderr, "usage: %s RRGGBB [--hold MS] -- COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  char** command = argv + at + 1;
  const unsigned long rgb = std::strtoul(argv[1], nullptr, 16);
  const int r = int(rgb >> 16) & 255, g = int(rgb >> 8) & 255, b = int(rgb) & 255;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (MarkerShown(c, screen->root, screen->width_in_pixels, screen->height_in_pixels, r, g, b)) {
    std::fprintf(stderr, "the marker is on screen before the start\n");
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, command[0], nullptr, nullptr, command, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", command[0]);
    return 2;
  }
  double ms = -1;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
    if (MarkerShown(c, screen->root, screen->width_in_pixels, screen->height_in_pixels, r, g, b)) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string memory;
  if (pid > 0 && ms >= 0 && hold >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    memory = " " + Memory(pid);
  }
  if (pid > 0) {
    // A viewer that does not end on SIGTERM within two seconds is killed.
    kill(pid, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = waitpid(pid, nullptr, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  xcb_disconnect(c);
  if (ms < 0) {
    std::printf("timeout\n");
    return 1;
  }
  std::printf("%.0f%s\n", ms, memory.c_str());
  return 0;
}
