// SPDX-License-Identifier: MIT
// The virtual-root lookup among thousands of root children, some of them destroyed while it
// runs, through a proxy that counts its round trips.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, Status) would break GoogleTest's headers: Xlib comes second.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "display/draw_context.h"
#include "support/local_display.h"
#include "support/vroot.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

// Every X error that reaches Xlib's handler during a lookup; the lookup must cause none.
int errors_seen = 0;
int count_error(Display *, XErrorEvent *) {
  ++errors_seen;
  return 0;
}

struct LookupCase {
  const char *name;
  int children;             // root children, bottom-most first
  std::set<int> carriers;   // children with one well-formed WINDOW item
  std::set<int> ill_formed; // children with a CARDINAL item instead
  std::set<int> vanishing;  // destroyed after the tree query, before the reads
  int expected;             // the child whose window is chosen, -1 for the root
};

std::set<int> every_other(int count) {
  std::set<int> indices;
  for (int i = 0; i < count; i += 2)
    indices.insert(i);
  return indices;
}

std::set<int> first(int count) {
  std::set<int> indices;
  for (int i = 0; i < count; ++i)
    indices.insert(i);
  return indices;
}

TEST(VrootLookup, FixedRoundTripsForAnyNumberOfChildrenAndVanishedChildrenPassedOver) {
  const int many = 3000;
  const LookupCase cases[] = {
      {"no children", 0, {}, {}, {}, -1},
      {"one child, carrying", 1, {0}, {}, {}, 0},
      {"10 children, the last carrying", 10, {9}, {}, {}, 9},
      {"3000 children, none carrying", many, {}, {}, {}, -1},
      {"3000 children, the last carrying", many, {many - 1}, {}, {}, many - 1},
      {"3000 children, the first and the last carrying: the first", many, {0, many - 1}, {}, {}, 0},
      {"3000 children, 100 ill-formed before the last carrying",
       many,
       {many - 1},
       first(100),
       {},
       many - 1},
      {"3000 children, the carrying first vanishes: the last",
       many,
       {0, many - 1},
       {},
       {0},
       many - 1},
      {"3000 children, every other one vanishing, the last carrying",
       many,
       {many - 1},
       {},
       every_other(many),
       many - 1},
      {"3000 children, all vanishing", many, {many - 1}, {}, first(many), -1},
  };
  xtest::Xvfb server(64, 64);
  xtest::Connection setup(server);
  // The lookup runs in this thread: the proxy hands replies over when it waits for them.
  xtest::XProxy proxy(server.display_name(), gettid());
  XErrorHandler previous = XSetErrorHandler(count_error);

  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Window> children, named;
    for (int i = 0; i < c.children; ++i) {
      children.push_back(XCreateSimpleWindow(setup, setup.root(), 0, 0, 1, 1, 0, 0, 0));
      named.push_back(None);
      if (c.carriers.contains(i) || c.ill_formed.contains(i)) {
        named.back() = XCreateSimpleWindow(setup, children.back(), 0, 0, 1, 1, 0, 0, 0);
        xtest::VrootShape shape;
        shape.type = c.carriers.contains(i) ? XA_WINDOW : XA_CARDINAL;
        xtest::set_vroot_property(setup, children.back(), named.back(), shape);
      }
    }
    XSync(setup, False);
    // The tree's reply is the first to hold four bytes per child: before it reaches the
    // lookup, the vanishing children go.
    bool vanished = c.vanishing.empty();
    proxy.before_handover([&](size_t bytes) {
      if (vanished || bytes < 4 * static_cast<size_t>(c.children))
        return;
      for (int i : c.vanishing)
        XDestroyWindow(setup, children[i]);
      XSync(setup, False);
      vanished = true;
    });

    xtest::Connection looking(proxy.display_name());
    errors_seen = 0;
    proxy.reset_round_trips();
    Window target = find_target_window(looking, looking.screen());
    int round_trips = proxy.round_trips();
    // Replies dropped after the match must not surface later either.
    XSync(looking, False);
    proxy.before_handover(nullptr);

    EXPECT_TRUE(vanished) << "the children never vanished";
    Window expected = c.expected < 0 ? looking.root() : named[c.expected];
    EXPECT_EQ(target, expected) << "expected " << (c.expected < 0 ? "the root" : "a child's");
    EXPECT_EQ(errors_seen, 0) << "X errors reached Xlib's handler";
    // One for the atom and the tree together, one for all the property reads. A slow
    // (sanitized) build has been seen to wait once more while thousands of reads were still
    // being answered; never once per child, as the walk with one read per child did.
    if (c.children == 0)
      EXPECT_EQ(round_trips, 1);
    else
      EXPECT_TRUE(round_trips == 2 || round_trips == 3) << round_trips << " round trips";

    XDestroySubwindows(setup, setup.root());
    XSync(setup, False);
  }
  XSetErrorHandler(previous);
}

} // namespace
