// The few bus calls the sign-out needs, bound from the bus library at the
// first call instead of at start: linking it would load it and the six
// libraries it needs into every agent, for a call most agents never make.
#include "core/account_name.h"
#include "user/platform/logind_linux.h"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "user/user.h"

namespace user::platform::logind {

namespace {

// decltype takes the types from the library's header, so calls are checked by the compiler
// although nothing is linked. The pointers may be used only while missing is empty; otherwise some
// can be null.
struct Api {
  decltype(&sd_bus_open_system) openSystem = nullptr;
  decltype(&sd_bus_flush_close_unref) close = nullptr;
  decltype(&sd_bus_call_method) call = nullptr;
  decltype(&sd_bus_message_unref) unrefMessage = nullptr;
  decltype(&sd_bus_message_enter_container) enter = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_error_free) freeError = nullptr;
  std::string missing;  // why the library is not usable; empty when it is
};

template <typename F>
bool bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

// The static is set up once, even with several threads calling. A failed load is remembered too
// and is not tried again in this process.
const Api& api() {
  static const Api a = [] {
    Api a;
    // RTLD_NOW resolves the library's symbols at load, so an unresolved one shows up here as an
    // error and not in the middle of a later call.
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      a.missing = why ? why : "libsystemd.so.0 not found";
      return a;
    }
    // Kept loaded for the life of the process: the pointers stay valid.
    if (!bind(lib, "sd_bus_open_system", a.openSystem) || !bind(lib, "sd_bus_flush_close_unref", a.close) ||
        !bind(lib, "sd_bus_call_method", a.call) || !bind(lib, "sd_bus_message_unref", a.unrefMessage) ||
        !bind(lib, "sd_bus_message_enter_container", a.enter) || !bind(lib, "sd_bus_message_read", a.read) ||
        !bind(lib, "sd_bus_error_free", a.freeError))
      a.missing = "libsystemd.so.0 lacks a bus call";
    return a;
  }();
  return a;
}

// unique_ptr calls its deleter only for a non-null pointer, and such a pointer exists only after
// openSystemBus found the library usable, so close is bound by then.
struct BusUnref {
  void operator()(sd_bus* b) const { api().close(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { api().unrefMessage(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using BusMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

// Create one only after openSystemBus has succeeded: the destructor calls freeError, which is null
// when the library did not load.
class BusError {
 public:
  BusError() = default;
  ~BusError() { api().freeError(&err_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &err_; }
  std::string text(int r) const {
    // r is a negative errno value, hence the sign change. The bus's own message is preferred when
    // there is one.
    return err_.message ? std::string(err_.message) : std::string(std::strerror(-r));
  }

 private:
  sd_bus_error err_ = SD_BUS_ERROR_NULL;
};

core::Result<Bus> openSystemBus() {
  // Every use of the bus passes this check first, which is what allows the other calls to go
  // through the pointers untested.
  if (!api().missing.empty()) return core::Fail(core::Errorf("system bus unavailable ({})", api().missing));
  sd_bus* raw = nullptr;
  const int r = api().openSystem(&raw);
  if (r < 0) return core::Fail(core::SysError("connect", "system bus", -r));
  return Bus(raw);
}

}  // namespace

core::Result<std::optional<UserSession>> FindSession(const std::string& username) {
  auto bus = openSystemBus();
  if (!bus) return core::Fail(bus.error());
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = api().call(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                     "org.freedesktop.login1.Manager", "ListSessions", error.get(), &raw, "");
  if (r < 0) return core::Fail(core::Errorf("unable to list sessions ({})", error.text(r)));
  BusMessage reply(raw);
  r = api().enter(reply.get(), SD_BUS_TYPE_ARRAY, "(susso)");
  if (r < 0) return core::Fail(core::SysError("read", "session list", -r));
  const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
  uint32_t uid = 0;
  while ((r = api().read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path)) > 0) {
    // Every session of the account ends with the user, not only this one.
    if (user && core::SameAccountName(user, username)) return std::optional<UserSession>(UserSession{id, static_cast<uid_t>(uid)});
  }
  if (r < 0) return core::Fail(core::SysError("read", "session list", -r));
  return std::optional<UserSession>();
}

core::Status TerminateUser(uid_t uid) {
  auto bus = openSystemBus();
  if (!bus) return core::Fail(core::Wrapf("Logout user failed ({})", bus.error()));
  BusError error;
  // The null reply pointer means the answer is not wanted. The arguments are variadic, so the cast
  // must give exactly the 32-bit unsigned value that "u" announces.
  const int r = api().call(bus->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "TerminateUser", error.get(), nullptr, "u",
                           static_cast<uint32_t>(uid));
  if (r < 0) return core::Fail(core::Errorf("Logout user failed ({})", error.text(r)));
  return core::Ok();
}

}  // namespace user::platform::logind
