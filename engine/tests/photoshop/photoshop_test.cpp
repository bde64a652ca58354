/*
 * Tests how a running Photoshop is found by class name and how Attachment keeps hold of it. Each
 * test fills its own registry folder with Peer objects that stand in for running programs, and the
 * set of names present decides what can be attached. verify() does the work of attaching or
 * replacing, and current() hands out the object it left behind, so the tests call them in that
 * order.
 */
#include "pelnara/engine/photoshop.hpp"

#include <gtest/gtest.h>

#include "../automation/test_peer.hpp"

using namespace pelnara::engine::photoshop;

namespace {
// Answers every request with the name of its socket, so a test sees which
// class was attached.
Peer::Handler named(std::string name) {
  return [name](const std::string& line) {
    return line.empty() ? std::string() : nlohmann::json{{"ok", name}}.dump() + "\n";
  };
}
}  // namespace

TEST(PhotoshopAttachment, ErrorBodyIsTheFixedReply) {
  EXPECT_EQ(photoshop_error_body().dump(),
            R"({"status":"false","msg":"Photoshop not responding....\n Open/Restart Photoshop."})");
}

TEST(PhotoshopAttachment, ClassNamesAndWhichAreTried) {
  RegistryFolder registry;
  auto path = [&](const char* name) { return registry.path() / name; };
  // Sorted: the four-part name would come first, and is never tried.
  Peer four(path("Photoshop.Application.180.1"), named("four parts"));
  Peer other(path("Illustrator.Application"), named("other"));
  Peer suffix(path("Photoshop.ApplicationX"), named("suffix"));
  // The four-part name is listed although get_photoshop_app passes over it; Illustrator does not
  // share the prefix and is left out.
  EXPECT_EQ(GetPhotoshopProgramId(),
            (std::vector<std::string>{"Photoshop.Application.180.1", "Photoshop.ApplicationX"}));
  auto app = get_photoshop_app();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->class_name(), "Photoshop.ApplicationX");
  {
    // A dot sorts before X, so this name comes ahead of Photoshop.ApplicationX and is chosen while
    // its peer lives.
    Peer versioned(path("Photoshop.Application.180"), named("versioned"));
    EXPECT_EQ(get_photoshop_app()->class_name(), "Photoshop.Application.180");
  }
}

TEST(PhotoshopAttachment, NoPhotoshopIsAnError) {
  RegistryFolder registry;
  EXPECT_FALSE(get_photoshop_app());
  Attachment cache;
  EXPECT_FALSE(cache.verify());
  EXPECT_FALSE(cache.current());
  // A four-part name alone does not count as running.
  Peer four(registry.path() / "Photoshop.Application.1.2", named("four"));
  EXPECT_FALSE(cache.verify());
}

TEST(PhotoshopAttachment, KeepsTheObjectAndReattachesAStaleOne) {
  RegistryFolder registry;
  auto path = registry.path() / "Photoshop.Application";
  Attachment cache;
  // Declared outside the blocks so that the old object is still held when it is compared with its
  // replacement.
  Application first;
  {
    Peer running(path, named("PS"));
    ASSERT_TRUE(cache.verify());
    first = cache.current();
    ASSERT_TRUE(first);
    ASSERT_TRUE(cache.verify());
    EXPECT_EQ(cache.current(), first) << "a live object is kept";
  }
  {
    // A new peer takes over the same path with no verify() in between, so the cache still holds
    // the object of the closed one.
    Peer restarted(path, named("PS"));
    ASSERT_TRUE(cache.verify());
    ASSERT_TRUE(cache.current());
    EXPECT_NE(cache.current(), first) << "the stale object is replaced in the same check";
    EXPECT_TRUE(cache.current()->get("FullName"));
  }
  EXPECT_FALSE(cache.verify()) << "closed: the stale object is dropped and nothing attaches";
  EXPECT_FALSE(cache.current());
}
