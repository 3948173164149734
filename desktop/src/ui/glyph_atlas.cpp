// [SECTION] FontFile: a font mapped from its file
// [SECTION] FontLookup: fontconfig, asked for a font that has a character
// [SECTION] GlyphAtlas

#include "ui/glyph_atlas.hpp"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <imgui_internal.h>
#include <stb_truetype.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace kovra::ui {

// -----------------------------------------------------------------------------------------------
// [SECTION] FontFile
// -----------------------------------------------------------------------------------------------

// FontFile is one face of a font file, mapped read-only once and shared by every size baked from
// it. The mapping costs resident memory only while a build reads it.
class FontFile {
 public:
  // open maps face `index` of the file at `path`; null when it cannot be read or is no font.
  static std::unique_ptr<FontFile> open(const std::string& path, int index) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return nullptr;
    }
    struct stat st {};
    void* data = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size < INT_MAX) {
      data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (data == MAP_FAILED) {
      return nullptr;
    }
    std::unique_ptr<FontFile> file(new FontFile(data, static_cast<size_t>(st.st_size), index));
    const auto* bytes = static_cast<const unsigned char*>(data);
    const int offset = stbtt_GetFontOffsetForIndex(bytes, index);
    if (offset < 0 || stbtt_InitFont(&file->info_, bytes, offset) == 0) {
      return nullptr;
    }
    return file;
  }

  FontFile(const FontFile&) = delete;
  FontFile& operator=(const FontFile&) = delete;
  ~FontFile() { munmap(data_, size_); }

  bool has(ImWchar c) const { return stbtt_FindGlyphIndex(&info_, c) != 0; }

  // em_share is the em square's height over the height from the lowest descender to the highest
  // ascender: a font laid out at pixel height h has an em of em_share × h pixels.
  float em_share() const {
    return stbtt_ScaleForPixelHeight(&info_, 1.0f) / stbtt_ScaleForMappingEmToPixels(&info_, 1.0f);
  }

  // add_to adds this face at `size` to the atlas: a new font, or merged into the last one.
  ImFont* add_to(ImFontAtlas& atlas, ImFontConfig config, const ImWchar* ranges) const {
    config.FontNo = index_;
    config.FontDataOwnedByAtlas = false;
    return atlas.AddFontFromMemoryTTF(data_, static_cast<int>(size_), config.SizePixels, &config, ranges);
  }

  // release_pages gives the mapping's pages back; they are read from the file again when needed.
  void release_pages() const { madvise(data_, size_, MADV_DONTNEED); }

 private:
  FontFile(void* data, size_t size, int index) : data_(data), size_(size), index_(index) {}

  void* data_;
  size_t size_;
  int index_;
  stbtt_fontinfo info_{};
};

// -----------------------------------------------------------------------------------------------
// [SECTION] FontLookup
// -----------------------------------------------------------------------------------------------

// FontLookup asks fontconfig for fonts during one rebuild. Its configuration is loaded on the
// first question only, so a window whose characters the faces hold never loads it.
class GlyphAtlas::FontLookup {
 public:
  FontLookup() = default;
  FontLookup(const FontLookup&) = delete;
  FontLookup& operator=(const FontLookup&) = delete;
  ~FontLookup() {
    if (config_ != nullptr) {
      FcConfigDestroy(config_);
    }
  }

  // find names the outline font that fontconfig ranks first for `face` among those with `c`.
  bool find(const FontFace& face, ImWchar c, std::string& path, int& index) {
    if (!loaded_) {
      loaded_ = true;
      config_ = FcInitLoadConfigAndFonts();
    }
    if (config_ == nullptr) {
      return false;
    }
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.family));
    FcPatternAddInteger(pattern, FC_WEIGHT, face.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcCharSetDestroy(wanted);
    FcConfigSubstitute(config_, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(config_, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    if (fonts == nullptr) {
      return false;
    }
    bool found = false;
    for (int i = 0; i < fonts->nfont && !found; ++i) {
      FcPattern* font = fonts->fonts[i];
      FcCharSet* charset = nullptr;
      FcChar8* file = nullptr;
      FcChar8* format = nullptr;
      int face_index = 0;
      if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch ||
          FcCharSetHasChar(charset, c) == FcFalse || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) {
        continue;
      }
      // Only outlines scale to every size; the glyph baker reads TrueType and CFF.
      if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) == FcResultMatch) {
        const std::string_view f(reinterpret_cast<const char*>(format));
        if (f != "TrueType" && f != "CFF") {
          continue;
        }
      }
      (void)FcPatternGetInteger(font, FC_INDEX, 0, &face_index);
      path = reinterpret_cast<const char*>(file);
      index = face_index & 0xFFFF;  // the upper bits name an instance of a variable font
      found = true;
    }
    FcFontSetDestroy(fonts);
    return found;
  }

 private:
  FcConfig* config_ = nullptr;
  bool loaded_ = false;
};

// -----------------------------------------------------------------------------------------------
// [SECTION] GlyphAtlas
// -----------------------------------------------------------------------------------------------

namespace {

// Every font holds the space: ImGui lays out with it.
constexpr ImWchar ALWAYS_BAKED = ' ';

// The characters ImGui's built-in font holds.
bool built_in_has(ImWchar c) { return c >= 0x20 && c <= 0xFF; }

// glyph_ranges turns sorted characters into ImGui's zero-terminated list of inclusive ranges.
std::vector<ImWchar> glyph_ranges(const std::vector<ImWchar>& chars) {
  std::vector<ImWchar> ranges;
  for (const ImWchar c : chars) {
    if (!ranges.empty() && ranges.back() + 1 == c) {
      ranges.back() = c;
    } else {
      ranges.push_back(c);
      ranges.push_back(c);
    }
  }
  ranges.push_back(0);
  return ranges;
}

}  // namespace

GlyphAtlas::GlyphAtlas(ImFontAtlas& atlas, std::span<const FontFace> faces, std::span<const float> sizes)
    : atlas_(atlas),
      faces_(faces.begin(), faces.end()),
      sizes_(sizes.begin(), sizes.end()),
      sources_(faces.size()),
      wanted_(faces.size() * sizes.size()),
      fonts_(faces.size() * sizes.size(), nullptr) {
  for (const FontFace& face : faces_) {
    face_files_.push_back(FontFile::open(face.path, 0));
  }
  rebuild();
}

GlyphAtlas::~GlyphAtlas() = default;

void GlyphAtlas::want(size_t face, size_t size, std::string_view text) {
  const size_t at = face * sizes_.size() + size;
  const ImFont* font = fonts_[at];
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    unsigned int c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      ++p;
    } else {
      p += std::max(ImTextCharFromUtf8(&c, p, end), 1);
    }
    // Control characters (line breaks among them) are laid out, never drawn as glyphs.
    if (c < 0x20 || c == 0x7F) {
      continue;
    }
    const auto glyph = static_cast<ImWchar>(c);
    if (font->FindGlyphNoFallback(glyph) == nullptr && wanted_[at].insert(glyph).second) {
      stale_ = true;
    }
  }
}

int GlyphAtlas::fallback_file(const std::string& path, int index) {
  std::unique_ptr<FontFile> file = FontFile::open(path, index);
  if (file == nullptr) {
    return NO_FILE;
  }
  fallback_files_.push_back(std::move(file));
  return static_cast<int>(fallback_files_.size() - 1);
}

int GlyphAtlas::source_of(size_t face, ImWchar c, FontLookup& lookup) {
  std::map<ImWchar, int>& known = sources_[face];
  if (const auto it = known.find(c); it != known.end()) {
    return it->second;
  }
  const FontFile* own = face_files_[face].get();
  int source = NO_FILE;
  if (own != nullptr ? own->has(c) : built_in_has(c)) {
    source = OWN_FILE;
  } else {
    // A font already in use that has it saves asking fontconfig: one CJK font serves a name.
    for (size_t k = 0; k < fallback_files_.size() && source == NO_FILE; ++k) {
      if (fallback_files_[k]->has(c)) {
        source = static_cast<int>(k);
      }
    }
    std::string path;
    int index = 0;
    if (source == NO_FILE && lookup.find(faces_[face], c, path, index)) {
      // Not a file in use: each of those lacks the character.
      source = fallback_file(path, index);
      if (source != NO_FILE && !fallback_files_[static_cast<size_t>(source)]->has(c)) {
        source = NO_FILE;  // fontconfig's character map and the file disagree
      }
    }
  }
  known.emplace(c, source);
  return source;
}

bool GlyphAtlas::rebuild() {
  if (!stale_) {
    return false;
  }
  stale_ = false;
  FontLookup lookup;
  atlas_.Clear();
  // The atlas grows by the rows its glyphs need, not to the next power of two; the pointer is
  // the system's, so no cursor shapes are baked.
  atlas_.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors;
  ranges_.clear();
  for (size_t face = 0; face < faces_.size(); ++face) {
    for (size_t size = 0; size < sizes_.size(); ++size) {
      const size_t at = face * sizes_.size() + size;
      std::set<ImWchar> chars = wanted_[at];
      chars.insert(ALWAYS_BAKED);
      // A font that is to draw a character no font has gets the replacement mark, which ImGui
      // then draws for it. Only such a font: its lookup tables reach up to the mark's code.
      if (std::any_of(chars.begin(), chars.end(), [&](ImWchar c) { return source_of(face, c, lookup) == NO_FILE; })) {
        chars.insert(REPLACEMENT_GLYPH);
      }
      std::vector<ImWchar> own;
      std::map<int, std::vector<ImWchar>> merged;  // by fallback file, in the order found
      for (const ImWchar c : chars) {
        const int source = source_of(face, c, lookup);
        if (source == OWN_FILE) {
          own.push_back(c);
        } else if (source != NO_FILE) {
          merged[source].push_back(c);
        }
      }
      ImFontConfig config;
      config.OversampleH = 2;
      config.OversampleV = 1;
      config.SizePixels = sizes_[size];
      ranges_.push_back(glyph_ranges(own));
      if (const FontFile* file = face_files_[face].get()) {
        fonts_[at] = file->add_to(atlas_, config, ranges_.back().data());
      } else {
        config.GlyphRanges = ranges_.back().data();
        fonts_[at] = atlas_.AddFontDefault(&config);
      }
      // A fallback font is baked so that its em square is the face's: ImGui sizes a font by the
      // reach of its ascenders and descenders, which in a CJK font go further than in the face,
      // and the same size would draw its characters smaller.
      const float em = face_files_[face] != nullptr ? face_files_[face]->em_share() * sizes_[size] : sizes_[size];
      for (const auto& [source, fallback_chars] : merged) {
        const FontFile& file = *fallback_files_[static_cast<size_t>(source)];
        ImFontConfig merge = config;
        merge.GlyphRanges = nullptr;
        merge.MergeMode = true;
        merge.SizePixels = em / file.em_share();
        ranges_.push_back(glyph_ranges(fallback_chars));
        file.add_to(atlas_, merge, ranges_.back().data());
      }
    }
  }
  atlas_.Build();
  for (const auto* files : {&face_files_, &fallback_files_}) {
    for (const std::unique_ptr<FontFile>& file : *files) {
      if (file != nullptr) {
        file->release_pages();
      }
    }
  }
  return true;
}

}  // namespace kovra::ui
