/*
 * Moves the calling process into private mount, network and UTS namespaces, then covers the system
 * directories that tests write to with tmpfs or overlay mounts. setup_sandbox() drives it once;
 * the first step that fails throws, and the message becomes the skip reason while active stays
 * false. The order of the mounts matters, as the overlays keep their layers in the new /run and
 * two tmpfs mounts sit inside overlaid directories.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "fake_commands_internal.h"
#include "platform/command.h"

namespace quillet::testkit {
namespace {

namespace fs = std::filesystem;

bool active = false;
std::string skip_reason = "sandbox not set up";

void check(int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void mount_tmpfs(const std::string& dir) {
  fs::create_directories(dir);
  check(mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), "tmpfs on " + dir);
}

// Writes land in a tmpfs upper layer; the host directory below never changes.
void mount_overlay(const std::string& dir, const std::string& layers) {
  // overlayfs wants upper and work on one filesystem, so both go under the same layers directory.
  const std::string upper = layers + "/upper", work = layers + "/work";
  fs::create_directories(upper);
  fs::create_directories(work);
  // The lower layer is dir itself, looked up before the new mount covers it.
  const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  check(mount("overlay", dir.c_str(), "overlay", 0, options.c_str()), "overlay on " + dir);
}

void enter_sandbox() {
  check(unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS), "unshare");
  // Without this, mounts made below could spread to the host where / is shared. It must follow
  // unshare, or it would change the host's own mounts.
  check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private mounts");
  check(sethostname("quillet-test", 12), "hostname");

  // /run goes first: the overlay layers live in it.
  mount_tmpfs("/run");
  mount_overlay("/etc", "/run/.sandbox/etc");
  mount_overlay("/var/lib", "/run/.sandbox/var-lib");
  // apt's hooks and caches write here.
  mount_overlay("/var/cache", "/run/.sandbox/var-cache");
  // After the /var/lib overlay, which would otherwise hide this mount; the directory it creates
  // then lands in the overlay too.
  mount_tmpfs("/var/lib/quillet");
  mount_tmpfs("/etc/quillet");
  // A sysfs of our own shows this namespace's interfaces under /sys/class/net.
  check(mount("sysfs", "/sys", "sysfs", 0, nullptr), "sysfs on /sys");
  fs::create_directories("/etc/dnsmasq.d");
  fs::create_directories("/run/quillet");
  fs::create_directories(scratch_dir());

  // A new network namespace starts with its loopback down.
  auto lo = command::run({"/usr/sbin/ip", "link", "set", "lo", "up"}, std::chrono::seconds(5));
  if (!lo.ok()) throw std::runtime_error("lo up: " + lo.err + lo.error);

  install_fake_commands();
}

}  // namespace

bool sandbox_active() { return active; }
const std::string& sandbox_skip_reason() { return skip_reason; }
std::string scratch_dir() { return "/run/.sandbox/scratch"; }

void overlay_dir(const std::string& dir) {
  // dir must be absolute, as it is appended as it stands: /opt keeps its layers in
  // /run/.sandbox/overlay/opt. Call it once the sandbox is active, so that they land in the
  // private /run.
  mount_overlay(dir, "/run/.sandbox/overlay" + dir);
}

bool setup_sandbox() {
  if (geteuid() != 0) {
    skip_reason = "needs root: tests run inside private namespaces";
    return false;
  }
  try {
    enter_sandbox();
    active = true;
  } catch (const std::exception& e) {
    // Steps already taken are not undone; the process stays in whatever namespaces it has entered.
    skip_reason = std::string("sandbox set-up failed: ") + e.what();
  }
  return active;
}

}  // namespace quillet::testkit
