/*
 * Builds each refusal as a start and end pair of closures; end undoes the mounts of its own start,
 * so they run in that order.
 */
#include "etc_refusal.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

namespace quillet::testkit {

std::vector<EtcRefusal> etc_refusals(const std::string& temporary) {
  return {
      {"/etc read-only",
       [] {
         // Recursive, so the sandbox's private files in /etc stay in view.
         ASSERT_EQ(mount("/etc", "/etc", nullptr, MS_BIND | MS_REC, nullptr), 0);
         // Linux ignores MS_RDONLY while a bind mount is being made, so the flag needs this second
         // call.
         ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
       },
       [] { ASSERT_EQ(umount2("/etc", MNT_DETACH), 0); }},
      {"/etc full",
       [temporary] {
         // The bind below needs an existing file as its target.
         std::ofstream(temporary).put('\n');
         ASSERT_EQ(mount("/dev/full", temporary.c_str(), nullptr, MS_BIND, nullptr), 0);
       },
       [temporary] {
         ASSERT_EQ(umount(temporary.c_str()), 0);
         std::filesystem::remove(temporary);
       }},
  };
}

}  // namespace quillet::testkit
