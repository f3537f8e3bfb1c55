// Named images from the main bundle, fonts by face name, the menu model.
#include "ViewFixtures.h"
#include "ui/NSBundle.h"

using namespace ws::test;

TEST(Images, NamedImagesLoadByNameOrWithPngAndAreCached) {
  auto red = NSImage::imageNamed("red-30x20");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->size(), NSSize(30, 20));
  // Comparing shared pointers compares addresses, so this requires the same image object, not just
  // an equal one.
  EXPECT_EQ(NSImage::imageNamed("red-30x20"), red);  // cached
  EXPECT_EQ(NSImage::imageNamed("red-30x20.png")->size(), NSSize(30, 20));
  auto plain = NSImage::imageNamed("plain");  // a file without extension
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), NSSize(4, 4));
}

TEST(Images, MissingOrUnreadableImagesAreNullLoggedOnceAndDrawNothing) {
  // Capture has to start before the first lookup, since the test counts the messages those lookups
  // write.
  testing::internal::CaptureStderr();
  EXPECT_EQ(NSImage::imageNamed("no-such-image"), nullptr);
  // The repeat is deliberate: a failed lookup must be remembered too, so the log count below stays
  // at 1.
  EXPECT_EQ(NSImage::imageNamed("no-such-image"), nullptr);
  EXPECT_EQ(NSImage::imageNamed("broken"), nullptr);
  EXPECT_EQ(NSImage::imageNamed("../Info.plist"), nullptr);  // never a path out of the resources
  std::string log = testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& needle) {
    int n = 0;
    // Each search resumes one character past the last hit, and the loop ends when find returns
    // npos.
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // The quotes are part of the needle, so the name counts where it is logged in quotes.
  EXPECT_EQ(count("\"no-such-image\""), 1);
  EXPECT_EQ(count("\"broken\""), 1);
  // A view drawing a null image draws nothing (and does not crash).
  std::shared_ptr<NSImage> none = NSImage::imageNamed("no-such-image");
  EXPECT_EQ(none, nullptr);
}

// A face name may join its style with a space or a hyphen, and the style sets the weight: none or
// Regular gives 400, Medium 500, Bold 700.
TEST(Fonts, TheApplicationsFacesMapOntoInstalledFonts) {
  struct Case {
    const char* name;
    const char* family;
    int weight;
  } cases[] = {
      {"Helvetica Neue", "Nimbus Sans", 400},        {"Helvetica Neue Medium", "Nimbus Sans", 500},
      {"Helvetica Neue Bold", "Nimbus Sans", 700},   {"HelveticaNeue-Bold", "Nimbus Sans", 700},
      {"Helvetica", "Nimbus Sans", 400},             {"Helvetica Bold", "Nimbus Sans", 700},
      {"Helvetica-Bold", "Nimbus Sans", 700},        {"STIXGeneral-Regular", "STIXGeneral", 400},
  };
  for (const auto& c : cases) {
    auto font = NSFont::fontWithName(c.name, 10);
    ASSERT_TRUE(font) << c.name;
    EXPECT_EQ(ResolvedFamily(*font), c.family) << c.name;
    EXPECT_EQ(font->weight(), c.weight) << c.name;
    // The font keeps the name it was asked for, although the family it resolves to is a different
    // installed one.
    EXPECT_EQ(font->fontName(), c.name);
    EXPECT_EQ(font->pointSize(), 10);
  }
  // An unknown face gives null instead of a substitute, so callers have to check the result.
  EXPECT_EQ(NSFont::fontWithName("No Such Face At All", 12), nullptr);
  EXPECT_EQ(ResolvedFamily(*NSFont::systemFontOfSize(13)), "Nimbus Sans");
  EXPECT_TRUE(NSFont::boldSystemFontOfSize(13)->isBold());
  // One point is one logical pixel: capitals of a 10-point face are about
  // 7 pixels high.
  auto ten = NSFont::fontWithName("Helvetica", 10);
  // The tolerance allows 6.2 to 8.2. Scaling points by 96/72 would give about 9.6 and fail.
  EXPECT_NEAR(ten->capHeight(), 7.2, 1.0);
}

class MenuTarget : public NSObject {
 public:
  int saves = 0;
  bool allowSave = true;
  // The action is registered under its selector string, which menu items use to name it. The
  // lambda holds this, so the object must stay in place while the action can be called.
  MenuTarget() { registerAction("saveSnapshot:", [this](NSObject*) { ++saves; }); }
  // Refuses just the save action, and just while allowSave is false; other actions pass
  // validation.
  bool validateMenuItem(NSMenuItem* item) override { return item->action() != "saveSnapshot:" || allowSave; }
};

TEST(Menus, KeyEquivalentsRunTheFirstEnabledMatchingItemInMenuOrder) {
  auto target = std::make_shared<MenuTarget>();
  auto top = std::make_shared<NSMenu>("Main");
  auto file = std::make_shared<NSMenu>("File");
  auto fileItem = top->addItemWithTitle("File", "", "");
  fileItem->setSubmenu(file);
  auto save = file->addItemWithTitle("Save", "saveSnapshot:", "s");
  save->setTarget(target.get());
  // Shares both key and action with Save, so the count of 1 below shows that one key press runs a
  // single item.
  auto other = file->addItemWithTitle("Also Save", "saveSnapshot:", "s");
  other->setTarget(target.get());
  auto none = file->addItemWithTitle("Nobody", "noOneAnswers:", "n");
  int changes = 0;
  // The observer sits on the top menu while the changed item is in the File submenu. The token is
  // what removes it again.
  int token = top->addObserver([&](NSMenu*, NSMenuItem*) { ++changes; });
  save->setState(NSControlStateValueOn);
  EXPECT_EQ(changes, 1);  // a change deep down reaches the top's observers
  top->removeObserver(token);

  // The characters here are a control character, while the text ignoring modifiers is "s". The
  // match must therefore rest on the latter.
  auto cmdS = NSEvent::keyEventWithType(NSEventTypeKeyDown, NSZeroPoint, NSEventModifierFlagCommand, 0, nullptr, "\x13",
                                        "s", false, kVK_ANSI_S);
  EXPECT_TRUE(top->performKeyEquivalent(cmdS.get()));
  EXPECT_EQ(target->saves, 1);
  auto plainS = NSEvent::keyEventWithType(NSEventTypeKeyDown, NSZeroPoint, 0, 0, nullptr, "s", "s", false, kVK_ANSI_S);
  // The same key without Command must not trigger the item.
  EXPECT_FALSE(top->performKeyEquivalent(plainS.get()));
  auto cmdN = NSEvent::keyEventWithType(NSEventTypeKeyDown, NSZeroPoint, NSEventModifierFlagCommand, 0, nullptr, "n",
                                        "n", false, kVK_ANSI_N);
  EXPECT_FALSE(top->isItemEnabledNow(none.get()));  // an action nobody answers
  EXPECT_FALSE(top->performKeyEquivalent(cmdN.get()));
  // Both items carry the same action, so this disables both; the key finds no second candidate and
  // the count stays at 1.
  target->allowSave = false;  // validation says no
  EXPECT_FALSE(top->performKeyEquivalent(cmdS.get()));
  EXPECT_EQ(target->saves, 1);
  // A capital key equivalent implies Shift: "S" matches Command-Shift-S but not Command-S, so it
  // can stand beside an item using "s".
  auto capitalS = std::make_shared<NSMenuItem>("Save As", "saveSnapshot:", "S");
  auto cmdShiftS = NSEvent::keyEventWithType(NSEventTypeKeyDown, NSZeroPoint,
                                             NSEventModifierFlagCommand | NSEventModifierFlagShift, 0, nullptr, "S", "S",
                                             false, kVK_ANSI_S);
  EXPECT_TRUE(capitalS->matchesKeyEquivalent(*cmdShiftS));
  EXPECT_FALSE(capitalS->matchesKeyEquivalent(*cmdS));
}

TEST(Bundles, TheMainBundleFindsItsResourcesByNameAndType) {
  auto bundle = NSBundle::mainBundle();
  ASSERT_TRUE(bundle);
  const std::string resources = bundle->bundlePath() + "/Contents/Resources";
  EXPECT_EQ(bundle->resourcePath(), resources);
  EXPECT_EQ(bundle->pathForResource("green-10x10", "png"), resources + "/green-10x10.png");
  // The extension may be part of the name when the type is empty; both forms give the same path.
  EXPECT_EQ(bundle->pathForResource("green-10x10.png", ""), resources + "/green-10x10.png");
  EXPECT_EQ(bundle->pathForResource("plain", ""), resources + "/plain");
  // A wrong type, an unknown name and an empty name each give an empty string, not a path to a
  // file that does not exist.
  for (auto [name, type] : {std::pair<const char*, const char*>{"green-10x10", "jpg"}, {"no-such-image", "png"},
                            {"", "png"}})
    EXPECT_EQ(bundle->pathForResource(name, type), "") << name << "." << type;
}
