// The XML parser on expat.
#include <expat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cf/RegularFile.h"
#include "ui/NSXMLParser.h"

namespace {
// The documents the applications parse are small; a larger one is
// refused unread.
constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;
}  // namespace

// Feeds one document, held in memory or read from a file URL, through expat and passes its
// elements to a delegate. parse() keeps a Callbacks object on its stack; expat hands it back to
// Start and End as user data, and these update the parser's line and column before they call the
// delegate. Failures before and during parsing go through one lambda, which stores the error and
// tells the delegate. A parser object serves one parse.
struct NSXMLParser::Callbacks {
  NSXMLParser* self;
  std::shared_ptr<NSXMLParserDelegate> delegate;
  XML_Parser expat;

  void notePosition() {
    self->line_ = static_cast<long>(XML_GetCurrentLineNumber(expat));
    self->column_ = static_cast<long>(XML_GetCurrentColumnNumber(expat));
  }

  static void Start(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto* c = static_cast<Callbacks*>(user);
    c->notePosition();
    std::map<std::string, std::string> map;
    // expat's list alternates names and values and ends with null, hence the step of two: {"id",
    // "7", null} gives one entry.
    for (const XML_Char** a = attributes; a && a[0]; a += 2) map.emplace(a[0], a[1]);
    // The expat parser is made without namespace handling, so a name such as "a:b" arrives whole.
    // It goes out as both element name and qualified name, with an empty namespace.
    if (c->delegate) c->delegate->parserDidStartElement(*c->self, name, std::string(), name, map);
  }

  static void End(void* user, const XML_Char* name) {
    auto* c = static_cast<Callbacks*>(user);
    c->notePosition();
    if (c->delegate) c->delegate->parserDidEndElement(*c->self, name, std::string(), name);
  }

  // Nothing outside the document is ever read.
  static int RefuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    // Makes XML_Parse fail, so a reference to an external entity ends the parse with an error.
    return XML_STATUS_ERROR;
  }
};

NSXMLParser::NSXMLParser() = default;
NSXMLParser::NSXMLParser(std::string data) : data_(std::move(data)) {}
NSXMLParser::NSXMLParser(const NSURL& contentsOfURL) : url_(contentsOfURL) {}
NSXMLParser::~NSXMLParser() = default;

bool NSXMLParser::parse() {
  // Locked once for the whole parse, so the delegate outlives the last callback; without one the
  // document is still checked.
  auto delegate = delegate_.lock();
  auto fail = [&](Error error) {
    error_ = std::move(error);
    if (delegate) delegate->parserParseErrorOccurred(*this, error_->description);
    return false;
  };
  if (parsed_) return fail({0, 0, 0, "the parser has parsed already"});
  parsed_ = true;
  std::string document;
  if (data_) {
    document = std::move(*data_);
    data_.reset();
  } else if (url_ && url_->isFileURL() && !url_->path().empty()) {
    cf::FileRead file = cf::ReadRegularFile(url_->path(), kMaxDocumentBytes);
    if (!file.ok()) return fail({0, 0, 0, "cannot read " + url_->path() + ": it " + file.message});
    document = std::move(file.bytes);
  } else {
    return fail({0, 0, 0, "the parser has no document"});
  }

  XML_Parser expat = XML_ParserCreate(nullptr);
  if (!expat) return fail({0, 0, 0, "out of memory"});
  Callbacks callbacks{this, delegate, expat};
  XML_SetUserData(expat, &callbacks);
  XML_SetElementHandler(expat, &Callbacks::Start, &Callbacks::End);
  XML_SetParamEntityParsing(expat, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(expat, &Callbacks::RefuseExternalEntity);

  if (delegate) delegate->parserDidStartDocument(*this);
  constexpr std::size_t kChunk = 1 << 20;
  std::size_t offset = 0;
  bool ok = true;
  // The body runs at least once, so an empty document also reaches expat and is reported as an
  // error. For 2.5 MiB the lengths are 1, 1 and 0.5 MiB, and last is set on the third call.
  do {
    std::size_t length = std::min(kChunk, document.size() - offset);
    bool last = offset + length == document.size();
    if (XML_Parse(expat, document.data() + offset, static_cast<int>(length), last) == XML_STATUS_ERROR) {
      ok = false;
      break;
    }
    offset += length;
  } while (offset < document.size());
  if (!ok) {
    // Code and position belong to the expat parser, so they are copied out before it is freed.
    Error error{static_cast<long>(XML_GetErrorCode(expat)), static_cast<long>(XML_GetCurrentLineNumber(expat)),
                static_cast<long>(XML_GetCurrentColumnNumber(expat)), XML_ErrorString(XML_GetErrorCode(expat))};
    line_ = error.line;
    column_ = error.column;
    XML_ParserFree(expat);
    return fail(std::move(error));
  }
  XML_ParserFree(expat);
  if (delegate) delegate->parserDidEndDocument(*this);
  return true;
}
