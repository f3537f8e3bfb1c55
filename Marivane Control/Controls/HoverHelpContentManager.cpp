#include "HoverHelpContentManager.h"

#include "HoverHelpView.h"
#include "cf/CoreFoundation.h"

namespace {

std::string Attribute(const std::map<std::string, std::string>& attributes, const char* name) {
  auto it = attributes.find(name);
  return it == attributes.end() ? std::string() : it->second;
}

bool IsShown(const NSWindow* window) { return window && window->isVisible(); }

}  // namespace

// --- The document ---

void HoverHelpContentManager::getHelpInfoFromXML() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  cf::CFPtr<CFStringRef> name(CFStringCreateWithCString(nullptr, "HoverHelpDoc", kCFStringEncodingUTF8));
  cf::CFPtr<CFStringRef> type(CFStringCreateWithCString(nullptr, "xml", kCFStringEncodingUTF8));
  cf::CFPtr<CFURLRef> url(bundle ? CFBundleCopyResourceURL(bundle, name.get(), type.get(), nullptr) : nullptr);
  if (!url) {
    NSLog("Hover help: the help document HoverHelpDoc.xml is not among the application's resources");
    return;
  }
  getHelpInfoFromXML(NSURL::fromCFURL(url.get()));
}

void HoverHelpContentManager::getHelpInfoFromXML(const NSURL& document) {
  parser = std::make_shared<NSXMLParser>(document);
  auto self = retainObject(this);
  std::shared_ptr<NSXMLParserDelegate> delegate = self;
  parser->setDelegate(delegate);
  readingHelpElement = false;
  readingHelpInfo = false;
  // Records read before an error stay.
  if (!parser->parse() && parser->parserError() && parser->parserError()->code == 0)
    NSLog("Hover help: cannot read the help document %s", document.path().c_str());
}

void HoverHelpContentManager::parserDidStartElement(NSXMLParser&, const std::string& elementName, const std::string&,
                                                    const std::string&,
                                                    const std::map<std::string, std::string>& attributes) {
  if (elementName == "HELPELEMENT") {
    // An element without a key gives no records.
    auto key = attributes.find("elementKey");
    readingHelpElement = key != attributes.end();
    if (readingHelpElement)
      curHelpInfo.UITag = key->second;
    else
      readingHelpInfo = false;
  }
  if (elementName == "HELPINFO" && readingHelpElement) readingHelpInfo = true;
  if (!readingHelpInfo) return;
  // A record needs its title and description.
  if (!attributes.count("title") || !attributes.count("description")) return;
  curHelpInfo.language = Attribute(attributes, "language");
  curHelpInfo.title = Attribute(attributes, "title");
  curHelpInfo.description = Attribute(attributes, "description");
  helpInfoArray.push_back(curHelpInfo);
}

void HoverHelpContentManager::parserDidEndElement(NSXMLParser&, const std::string& elementName, const std::string&,
                                                  const std::string&) {
  if (elementName == "HELPELEMENT") readingHelpElement = false;
  if (elementName == "HELPINFO") readingHelpInfo = false;
}

// --- Texts ---

void HoverHelpContentManager::writeTexts(const std::string& title, const std::string& text) {
  HoverHelpView* view = masterHelpView.get();
  if (!view) return;
  // Writing a text the view already shows would only lay it out again.
  if (view->helpDisplayTitle->string() != title) view->helpDisplayTitle->setString(title);
  if (view->helpDisplayText->string() != text) view->helpDisplayText->setString(text);
}

void HoverHelpContentManager::updateHoverHelpText(const std::string& key) {
  std::string title, text;
  for (const auto& info : helpInfoArray) {
    if (info.UITag == key) {
      title = info.title;
      text = info.description;
      break;
    }
    title = defaultTitleText;
    text = defaultDescriptionText;
  }
  writeTexts(title, text);
}

// --- Following the pointer ---

void HoverHelpContentManager::beginMonitoringHoverLocation() {
  endMonitoringHoverLocation();
  ws::WeakRef<HoverHelpContentManager> weak(this);
  eventMonitor = NSEvent::addLocalMonitorForEventsMatchingMask(
      NSEventMaskMouseMoved, [weak](const std::shared_ptr<NSEvent>& event) {
        if (HoverHelpContentManager* manager = weak.get()) {
          auto keep = retainObject(manager);
          manager->checkMouseHoverLocation();
        }
        return event;
      });
  // What is under the pointer now, before it moves: opened from the
  // keyboard, the panel describes it at once rather than showing nothing.
  checkMouseHoverLocation();
}

void HoverHelpContentManager::endMonitoringHoverLocation() {
  if (!eventMonitor) return;
  NSEvent::removeMonitor(eventMonitor);
  eventMonitor.reset();
}

std::string HoverHelpContentManager::helpKeyInView(const CustomNSView* view, NSPoint mouse) {
  if (!view || !view->window()) return {};
  const NSPoint origin = view->window()->frame().origin;
  const NSPoint p(mouse.x - origin.x, mouse.y - origin.y);
  // The view's coordinates reach the window's by a shift and, for a
  // flipped view, a turn of y: found once, applied to every region as the
  // view's own rectangle conversion would.
  const NSPoint zero = view->convertPointToView(NSPoint(0, 0), nullptr);
  const CGFloat yStep = view->convertPointToView(NSPoint(0, 1), nullptr).y - zero.y;
  auto toWindow = [&](NSPoint q) { return NSPoint(q.x + zero.x, zero.y + yStep * q.y); };
  for (const auto& region : view->helpRegions) {
    if (region.isHidden) continue;
    const NSRect r = region.helpRegion.standardized();
    const NSPoint a = toWindow(r.origin);
    const NSPoint b = toWindow(NSPoint(r.maxX(), r.maxY()));
    if (NSRect(a.x, a.y, b.x - a.x, b.y - a.y).standardized().contains(p)) return region.helpReferenceKey;
  }
  return {};
}

void HoverHelpContentManager::checkMouseHoverLocation() {
  ShellServices* shell = controls::Shell();
  checkMouseHoverLocation(shell ? shell->hoverHelpScene() : HoverHelpScene{}, NSEvent::mouseLocation());
}

void HoverHelpContentManager::checkMouseHoverLocation(const HoverHelpScene& scene, NSPoint mouse) {
  auto keep = retainObject(this);
  std::string key;
  // Searches a view; true once a key is found.
  auto search = [&](const CustomNSView* view) {
    if (key.empty()) key = helpKeyInView(view, mouse);
    return !key.empty();
  };
  auto shown = [](const NSView* view) { return view && !view->isHidden(); };

  NSWindow* mainWindow = scene.mainWindowView ? scene.mainWindowView->window() : nullptr;
  NSWindow* essentialsViewWindow = scene.essentialsView ? scene.essentialsView->window() : nullptr;
  const bool mainVisible = IsShown(mainWindow);
  const bool bothVisible = mainVisible && IsShown(essentialsViewWindow);
  const bool overlap = scene.essentialsView && scene.essentialsView->containsGlobalPoint(mouse) &&
                       scene.primaryWindow && scene.primaryWindow->frame().contains(mouse);
  // Where the two overlap, the window the user sees at the pointer is
  // described, whichever is key (the Hover Help panel itself often is).
  // Another window of ours over both there (the panel, a menu) leaves the
  // one of the two further in front.
  bool essentialsInFront = false;
  if (bothVisible && overlap) {
    const NSInteger front = NSWindow::windowNumberAtPoint(mouse);
    if (front == essentialsViewWindow->windowNumber()) {
      essentialsInFront = true;
    } else if (front != mainWindow->windowNumber() &&
               !(IsShown(scene.mixerInputWindow) && front == scene.mixerInputWindow->windowNumber())) {
      for (NSWindow* window : NSApp ? NSApp->orderedWindows() : std::vector<NSWindow*>{}) {
        if (window == mainWindow) break;
        if (window == essentialsViewWindow) {
          essentialsInFront = true;
          break;
        }
      }
    }
  }

  // The Essentials window, where the main window is not in front of it.
  if (IsShown(essentialsViewWindow) && (!(bothVisible && overlap) || essentialsInFront)) {
    for (const CustomNSView* block : scene.essentialsBlocks)
      if (shown(block) && search(block)) break;
  }

  const bool mainRuns = mainVisible && !(bothVisible && overlap && essentialsInFront);
  bool overSidebar = false;
  if (mainRuns) {
    if (key.empty() && IsShown(scene.mixerInputWindow)) search(scene.mixerInputView);
    if (key.empty()) {
      // The toolbar's regions, hidden or not.
      for (const auto& region : scene.toolbarRegions) {
        if (mainWindow->convertRectToScreen(region.helpRegion).contains(mouse)) {
          key = region.helpReferenceKey;
          break;
        }
      }
    }
    if (key.empty() && shown(scene.systemSidebar)) {
      search(scene.systemSidebar);
      overSidebar = overSidebar || scene.systemSidebar->containsScreenPoint(mouse);
    }
    if (key.empty() && shown(scene.deviceSideBar)) {
      for (const CustomNSView* view : scene.deviceSettingsViews)
        if (search(view)) break;
    }
    if (key.empty() && shown(scene.mixerSidebar)) {
      search(scene.mixerSidebar);
      overSidebar = overSidebar || scene.mixerSidebar->containsScreenPoint(mouse);
    }
    if (key.empty() && shown(scene.monitorSidebar)) {
      for (const CustomNSView* block : scene.monitorBlocks)
        if (search(block)) break;
      overSidebar = overSidebar || scene.monitorSidebar->containsScreenPoint(mouse);
    }
  }

  // The page under the sidebars: its visible columns' visible blocks, then
  // (I/O page) the visible routing blocks.
  if (mainRuns && key.empty() && !overSidebar && scene.ioView) {
    const bool mixerPage = scene.ioView->isHidden();
    for (const auto& row : mixerPage ? scene.mixerDeviceViews : scene.ioDeviceViews) {
      for (const auto& strip : row.channelStrips) {
        if (!shown(strip.strip)) continue;
        for (const CustomNSView* block : strip.blocks)
          if (shown(block) && search(block)) break;
        if (!key.empty()) break;
      }
      if (!key.empty()) break;
      if (!mixerPage) {
        for (const CustomNSView* block : row.outputRoutingBlocks)
          if (shown(block) && search(block)) break;
        if (!key.empty()) break;
      }
    }
  }

  if (key.empty())
    writeTexts(defaultTitleText, defaultDescriptionText);
  else
    updateHoverHelpText(key);
}
