#pragma once
// The glyph atlas holds only the characters the window has shown, for each face and size they were
// shown in, and grows between frames when a new one appears. Each glyph comes from the face's own
// file; a character that face lacks comes from a font fontconfig finds for it, merged into the
// same ImGui font at the same size. A character no installed font has is drawn as the atlas's
// replacement mark (U+FFFD).

#include <imgui.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/transport/base/text.hpp"

namespace kovra::ui {

// FontFace names a font file and what to ask fontconfig for when it lacks a character.
struct FontFace {
  const char* path;
  const char* family;
  bool bold;
};

// REPLACEMENT_GLYPH is what the atlas draws for a character no font has: the character a lossy
// decoder puts in place of bytes that are no text.
inline constexpr ImWchar REPLACEMENT_GLYPH = static_cast<ImWchar>(REPLACEMENT_CHARACTER);

class FontFile;

class GlyphAtlas {
 public:
  // The atlas gets one ImGui font per face and size, faces outermost, built with no more than
  // the space. A face whose file cannot be read uses ImGui's built-in
  // font in its place.
  GlyphAtlas(ImFontAtlas& atlas, std::span<const FontFace> faces, std::span<const float> sizes);
  ~GlyphAtlas();
  GlyphAtlas(const GlyphAtlas&) = delete;
  GlyphAtlas& operator=(const GlyphAtlas&) = delete;

  // font is the ImGui font of a face and size, valid until the next rebuild.
  ImFont* font(size_t face, size_t size) const { return fonts_[face * sizes_.size() + size]; }

  // want notes the characters of `text` (UTF-8, decoded as ImGui decodes it) that the font of
  // `face` and `size` does not hold yet; the next rebuild bakes them.
  void want(size_t face, size_t size, std::string_view text);

  // rebuild bakes every character wanted so far into a new atlas, when one was wanted that the
  // atlas lacks, and returns true; the fonts change (font() gives the new ones) and the atlas's
  // texture must be made again. Otherwise it changes nothing and returns false. Only between
  // frames.
  bool rebuild();

 private:
  class FontLookup;

  // The file a character is taken from for a face: the face's own, a fallback, or none.
  static constexpr int OWN_FILE = -1;
  static constexpr int NO_FILE = -2;
  int source_of(size_t face, ImWchar c, FontLookup& lookup);
  int fallback_file(const std::string& path, int index);

  ImFontAtlas& atlas_;
  std::vector<FontFace> faces_;
  std::vector<float> sizes_;
  std::vector<std::unique_ptr<FontFile>> face_files_;      // per face; null: built-in font
  std::vector<std::unique_ptr<FontFile>> fallback_files_;  // in the order they were found
  std::vector<std::map<ImWchar, int>> sources_;            // per face: where a character is from
  std::vector<std::set<ImWchar>> wanted_;                  // per font
  std::vector<ImFont*> fonts_;
  std::vector<std::vector<ImWchar>> ranges_;  // the glyph ranges of the last build's fonts
  bool stale_ = true;
};

}  // namespace kovra::ui
