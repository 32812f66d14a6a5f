#pragma once

// The library's and the update's fuzz targets take a partition in a compact form: the fields of
// the superblock and of block positions, and byte ranges, expanded to the partition they
// describe. A mutation then changes a field or a payload, where in the raw bytes it would most
// often change one of 70 KiB of zeros.
//
// Big-endian like the records; past its end the input reads as zeros.
//   u24 size           of the partition, modulo max_card_size + 1
//   u8 flags           1: the superblock's 8 bytes of magic follow, else it carries the right
//                      one; 2: its u32 version follows, else 1; 4: its u32 default_conf follows
//   u8 n, n bytes      the device_id
//   then, to the end, records of a u8 head, its top 3 bits the kind (modulo 4) and its low 5 a
//   slot, each written over what the records before it wrote:
//   0 configuration    the slot's block, magic and fields: u8 n and n bytes of name; u16 n and
//                      n bytes of boot arguments; u8 count, then each image entry as u8 entry,
//                      u32 type, u32 offset, u32 length
//   1 file list        the slot's block, magic and entries: u8 count, then each as u8 entry,
//                      u8 n and n bytes of name, u32 offset, u32 length
//   2 bytes            u32 offset, u8 n, n bytes, written there
//   3 source           u32 offset, u8 source: one of the given sources, written there whole
// Lengths, counts and entries are taken modulo their field's room; writes stop at the
// partition's end.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline constexpr std::size_t max_card_size = 128 << 10;

std::string expand_card(std::span<const std::uint8_t> input,
                        const std::vector<std::string>& sources);

// The compact form of a partition of at most max_card_size bytes, which expands to it exactly,
// for seeding a corpus with partitions written by the programs.
std::string compact_card(std::string_view partition);

} // namespace fuzz
