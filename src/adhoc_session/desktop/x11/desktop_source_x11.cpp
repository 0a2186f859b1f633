#include "adhoc_session/desktop/desktop_source.hpp"
#include "adhoc_session/desktop/integrity_source.hpp"

namespace quorvel::session {
namespace {

// X has no second desktop for prompts: a locker draws an ordinary window, which is captured.
class X11DesktopSource final : public DesktopSource {
 public:
  DesktopState input_desktop() override { return {}; }
};

// X11 has no integrity levels: XTest input reaches every window.
class X11IntegritySource final : public IntegritySource {
 public:
  std::optional<ElevatedWindow> elevated_foreground() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<DesktopSource> DesktopSource::Create() {
  return std::make_unique<X11DesktopSource>();
}
std::unique_ptr<IntegritySource> IntegritySource::Create() {
  return std::make_unique<X11IntegritySource>();
}

}  // namespace quorvel::session
