// The converter's console texts, in one place.
#pragma once

namespace kvxconv::text {

inline constexpr const char* kBanner1 = "KVX(Morvane) to Bitmap(MM-Image) Converter  Version 1.00";
inline constexpr const char* kBanner2 =
    "for Multimedia Morvane - MM Graphic cordec extender(GRAVELL) system";

// This project has no published home page or address yet; say so rather than invent one.
inline constexpr const char* kWebLine = "Web:    this build has no published home page yet.";
inline constexpr const char* kMailLine = "E-Mail: this build has no published contact address yet.\n";

inline constexpr const char* kUsage = "\nUsage: <SourceFile> [<PutoutFile or directory>]";
inline constexpr const char* kExample = "for Example. KVXCONV.EXE SAMPLE.KVX PUTOUT.JPG";

inline constexpr const char* kCannotLoad = "Error: Cannot load source file.";
inline constexpr const char* kCannotConvert = "Error: Cannot convert (Broken file ?).";
inline constexpr const char* kNotSupported =
    "Error: Could not convert. (Put out Image is not support image ?)";
inline constexpr const char* kCannotSave = "Error: File cannot save.";
inline constexpr const char* kComplete = "\nComplite.";

// The two version lines of the usage text.
const char* LimitedVersionText();
const char* LimitedMultimediaVersionText();

}  // namespace kvxconv::text
