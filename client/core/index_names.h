#pragma once
// The names of the recordings index as it is stored:
//
//   <tolvan><bindata>
//     <file DeviceName=".." VendorID=".." UserID=".." CreateTime=".." UpdateTime=".."/>
//   </bindata></tolvan>
//
// Other elements and text in the file are kept as they are and not read.

namespace index_names {

inline constexpr char kRoot[] = "tolvan";
// The container of the entries: the first "bindata" under a "tolvan" element
// anywhere in the document.
inline constexpr char kBinData[] = "bindata";
inline constexpr char kFile[] = "file";

// An entry's attributes, written in this order; UpdateTime only once the
// recording has been uploaded.
inline constexpr char kDeviceName[] = "DeviceName";
inline constexpr char kVendorID[] = "VendorID";
inline constexpr char kUserID[] = "UserID";
inline constexpr char kCreateTime[] = "CreateTime";
inline constexpr char kUpdateTime[] = "UpdateTime";

}  // namespace index_names
