#!/usr/bin/env python3
"""Checks the code sites of the simulated game's image.

Run after linking gamesim.exe (and as a test). Fails, with one line per fault,
when:
- a pattern of host/pattern_bytes.h occurs anywhere in the loaded image more or
  less often than the header intends, or not where the code puts it;
- a site, function start, call target, copied value or level function that the
  add-on's scan would resolve differs from what the code means;
- the bytes a detour displaces are not whole, position-independent instructions;
- the image could differ in memory from its file (relocatable base, relocations
  in the code section, code section longer in memory than in the file);
- the image's reserved tail (8 bytes at end - 17, 48 at end - 100) is not zero.

With --listing it writes one line per descriptor: number, site RVA, resume RVA
and resolved value (hex), for tests that check the add-on against the image.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

# The hook table's layout: kind, site offset, patch length, skip count.
# D = detour, F = function start, C = copy, R = call target, P = patch,
# L = level functions, O = structure offsets.
TABLE = {
    0: ("D", 0, 6, 0), 1: ("D", -4, 7, 0), 2: ("D", -4, 7, 0), 3: ("D", 0, 7, 0),
    4: ("D", -5, 7, 0), 5: ("D", 18, 5, 0), 6: ("D", 0, 6, 0), 7: ("D", 2, 8, 0),
    8: ("D", 2, 7, 0), 9: ("D", -3, 6, 0), 10: ("D", 0, 5, 0), 11: ("D", -13, 5, 0),
    12: ("D", 0, 6, 0), 13: ("D", -3, 7, 0), 14: ("D", -11, 6, 0), 15: ("D", -8, 6, 0),
    16: ("D", 0, 7, 0), 17: ("D", -33, 6, 0), 18: ("D", 0, 7, 0), 19: ("D", 6, 8, 0),
    20: ("D", 0, 5, 0), 21: ("D", 4, 5, 0), 22: ("D", 4, 5, 0), 23: ("D", 4, 5, 1),
    24: ("D", -11, 7, 0), 25: ("D", 0, 5, 0), 26: ("D", 0, 5, 0), 27: ("D", 0, 6, 0),
    28: ("D", 0, 7, 0), 29: ("D", 0, 7, 0), 30: ("D", 0, 8, 0), 31: ("D", -17, 6, 0),
    32: ("D", 6, 6, 0), 33: ("D", 0, 6, 0), 34: ("D", -8, 8, 0), 35: ("D", 0, 6, 0),
    36: ("D", 0, 5, 0), 37: ("D", -11, 5, 0),
    38: ("F", 0, 0, 0), 39: ("C", 17, 4, 0), 40: ("R", 7, 0, 0), 41: ("R", -4, 0, 0),
    42: ("R", 11, 0, 0), 43: ("F", 0, 0, 0), 44: ("R", 8, 0, 0), 45: ("F", 0, 0, 0),
    46: ("F", 0, 0, 0), 47: ("F", 0, 0, 0), 48: ("F", 0, 0, 1), 49: ("F", 0, 0, 0),
    50: ("F", 0, 0, 0), 51: ("R", 13, 0, 0), 52: ("F", 0, 0, 0), 53: ("F", 0, 0, 0),
    54: ("R", -4, 0, 0), 55: ("F", 0, 0, 0), 56: ("F", 0, 0, 0), 57: ("C", -4, 4, 0),
    58: ("C", -10, 4, 0), 59: ("C", -13, 4, 0), 60: ("F", 0, 0, 0), 61: ("L", 0, 0, 0),
    62: ("C", -1, 4, 0), 63: ("C", 5, 4, 0), 64: ("O", 0, 0, 0), 65: ("C", -13, 4, 0),
    66: ("C", -4, 4, 0), 67: ("C", 24, 4, 0), 68: ("C", -47, 1, 0), 69: ("C", 0, 1, 0),
    70: ("P", 9, 8, 0),
}

# What the simulated game means each found place to resolve to.
FUNCTION_STARTS = {
    38: "sim_game_agent_from_id", 43: "sim_game_roster_entry_is_member",
    45: "sim_game_guild_get_name", 46: "sim_game_unused_46", 47: "sim_game_content_lookup_b",
    48: "sim_game_content_lookup", 49: "sim_game_unused_49", 50: "sim_game_item_attribute_scale",
    52: "sim_game_text_from_id", 53: "sim_game_text_decode", 55: "sim_game_get_ping",
    56: "sim_game_get_frame_rate", 60: "sim_game_profession_name_text",
}
CALL_TARGETS = {
    40: "sim_impl_get_context", 41: "sim_impl_attach_thread", 42: "sim_impl_get_roster",
    44: "sim_impl_get_squad", 51: "sim_impl_skill_read_timings", 54: "sim_impl_get_build",
}
COPIED_VALUES = {
    39: 0x1A8, 57: 0x1B8, 58: 0x98, 59: 0x2D0, 62: 0x180, 63: 0x3B0, 65: 0x1F4,
    66: 0x148, 67: 0x3C0, 68: 0x58, 69: 0x28,
}
STRUCT_OFFSETS = [0x1E0, 0x1F8, 0x208, 0x218, 0x228, 0x238, 0x248]
LEVEL_FUNCTIONS = ["sim_level_scale_0", "sim_level_scale_1", "sim_level_scale_2", "sim_level_scale_3"]
BRANCHES = re.compile(r"^(j[a-z]+|call|loop[a-z]*|ret|jmp|syscall|int3?)\b")

faults = []


def fault(text):
    faults.append(text)


def read_header(path):
    defines = {}
    for line in open(path, encoding="utf-8"):
        m = re.match(r"#define\s+(PATTERN_\w+)\s+(.*?)\s*(/\*.*\*/)?\s*$", line)
        if m:
            defines[m.group(1)] = m.group(2)

    def expand(name):
        value = defines[name]
        if value.startswith("PATTERN_"):
            return expand(value)
        return bytes(int(x, 16) for x in value.split(","))

    count = int(defines["PATTERN_COUNT"])
    patterns = [expand("PATTERN_%02d" % i) for i in range(count)]
    occurs = [int(defines["PATTERN_%02d_OCCURS" % i]) for i in range(count)]
    aux = {
        "push_rbx": expand("PATTERN_AUX_PUSH_RBX"),
        "save_rbx": expand("PATTERN_AUX_SAVE_RBX"),
        "offset_tail": expand("PATTERN_AUX_OFFSET_TAIL"),
    }
    return patterns, occurs, aux


class Image:
    """The PE file laid out as the loader maps it."""

    def __init__(self, path):
        data = open(path, "rb").read()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise SystemExit("%s: not a PE file" % path)
        sections, opt_size = struct.unpack_from("<HH", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise SystemExit("%s: not a 64-bit image" % path)
        self.entry = struct.unpack_from("<I", data, opt + 16)[0]
        self.base = struct.unpack_from("<Q", data, opt + 24)[0]
        self.size = struct.unpack_from("<I", data, opt + 56)[0]
        headers_size = struct.unpack_from("<I", data, opt + 60)[0]
        self.dll_characteristics = struct.unpack_from("<H", data, opt + 70)[0]
        dirs = opt + 112
        self.reloc_rva, self.reloc_size = struct.unpack_from("<II", data, dirs + 5 * 8)
        self.mem = bytearray(self.size)
        self.mem[:headers_size] = data[:headers_size]
        self.sections = []
        table = opt + opt_size
        for i in range(sections):
            s = table + 40 * i
            name = data[s:s + 8].rstrip(b"\0").decode("ascii", "replace")
            vsize, va, raw_size, raw_ptr = struct.unpack_from("<IIII", data, s + 8)
            flags = struct.unpack_from("<I", data, s + 36)[0]
            self.sections.append((name, va, vsize, raw_size, flags))
            n = min(vsize, raw_size)
            self.mem[va:va + n] = data[raw_ptr:raw_ptr + n]
        self.mem = bytes(self.mem)

    def u32(self, rva):
        return struct.unpack_from("<I", self.mem, rva)[0]

    def i32(self, rva):
        return struct.unpack_from("<i", self.mem, rva)[0]

    def section_of(self, rva):
        for s in self.sections:
            if s[1] <= rva < s[1] + ((s[2] + 0xFFF) & ~0xFFF):
                return s
        return None


def find_all(mem, pattern):
    at, found = 0, []
    while True:
        at = mem.find(pattern, at)
        if at < 0:
            return found
        found.append(at)
        at += 1


def read_symbols(nm, path, base):
    out = subprocess.run([nm, path], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1].lower() == "t":
            symbols[parts[2]] = int(parts[0], 16) - base
    return symbols


def instruction_starts(objdump, objcopy, path, base):
    """Start RVA -> (length, text) of every instruction objdump decodes in the code.
    Decoded from a copy without symbols: objdump restarts decoding at every
    symbol, and the match labels sit inside instructions."""
    with tempfile.TemporaryDirectory() as folder:
        bare = os.path.join(folder, "bare.exe")
        subprocess.run([objcopy, "--strip-all", path, bare], check=True)
        out = subprocess.run([objdump, "-d", "-M", "intel", "-w", "--section=.text", bare],
                             check=True, capture_output=True, text=True).stdout
    starts = {}
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$", line)
        if m:
            starts[int(m.group(1), 16) - base] = (len(m.group(2).split()), m.group(3).strip())
    return starts


def check_image_layout(image):
    if image.dll_characteristics & 0x40:
        fault("the image has a relocatable base (dynamic base is on)")
    if image.reloc_size:
        rva, end = image.reloc_rva, image.reloc_rva + image.reloc_size
        while rva + 8 <= end:
            page, block = struct.unpack_from("<II", image.mem, rva)
            if block < 8:
                break
            for k in range((block - 8) // 2):
                entry = struct.unpack_from("<H", image.mem, rva + 8 + 2 * k)[0]
                target = page + (entry & 0xFFF)
                s = image.section_of(target)
                if entry >> 12 and s and s[4] & 0x20:
                    fault("base relocation in the code section at RVA 0x%X" % target)
            rva += block
    entry_section = image.section_of(image.entry)
    if not entry_section or entry_section[1] != 0x1000:
        fault("the entry point's section does not start right after the headers")
    elif entry_section[2] > entry_section[3]:
        fault("the code section is longer in memory (0x%X) than in the file (0x%X)" % entry_section[2:4])
    for offset, length in ((17, 8), (100, 48)):
        rva = image.size - offset
        if not image.section_of(rva):
            fault("image end - %d is in no section" % offset)
        elif any(image.mem[rva:rva + length]):
            fault("the %d bytes at image end - %d are not zero" % (length, offset))


def scan(image, pattern, skip):
    """The add-on's scan: first match past the skips, from base + 0x1000."""
    start, end = 0x1000, image.size - 32
    for at in find_all(image.mem, pattern):
        if at < start or at >= end:
            continue
        if skip == 0:
            return at
        skip -= 1
    return None


def walk_back(image, site, aux):
    at = site
    while at >= 0x1000:
        if image.mem[at:at + len(aux)] == aux:
            return at
        at -= 1
    return None


def check_displaced(starts, n, site, patch, moved=True):
    """The bytes [site, site + patch) hold whole instructions; when they are
    moved elsewhere (a detour) none may depend on where it runs."""
    at = site
    while at < site + patch:
        if at not in starts:
            fault("pattern %d: the displaced bytes at RVA 0x%X do not begin an instruction" % (n, at))
            return
        length, text = starts[at]
        if moved and ("rip" in text or BRANCHES.match(text)):
            fault("pattern %d: displaced instruction '%s' depends on where it runs" % (n, text))
        at += length
    if at != site + patch:
        fault("pattern %d: the displaced bytes end inside an instruction" % n)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--objcopy", required=True)
    ap.add_argument("--listing")
    args = ap.parse_args()

    patterns, occurs, aux = read_header(args.header)
    image = Image(args.image)
    symbols = read_symbols(args.nm, args.image, image.base)
    starts = instruction_starts(args.objdump, args.objcopy, args.image, image.base)
    check_image_layout(image)

    # Counts over the whole loaded image, headers and data included.
    for n, pattern in enumerate(patterns):
        found = find_all(image.mem, pattern)
        if len(found) != occurs[n]:
            fault("pattern %d occurs %d times, intended %d" % (n, len(found), occurs[n]))
        label = "sim_match_%02d" % n
        if n != 61 and label not in symbols:
            fault("pattern %d: no %s in the code" % (n, label))
        elif n != 61 and symbols[label] not in found:
            fault("pattern %d: not at %s" % (n, label))

    listing = []
    for n, pattern in enumerate(patterns):
        kind, offset, patch, skip = TABLE[n]
        match = scan(image, pattern, skip)
        if match is None:
            fault("pattern %d: the scan finds no accepted match" % n)
            continue
        site = match + offset
        value = 0
        if kind == "D":
            check_displaced(starts, n, site, patch)
        elif kind == "F":
            prologue = aux["save_rbx"] if n in (50, 55, 60) else aux["push_rbx"]
            value = walk_back(image, site, prologue)
            want = symbols.get(FUNCTION_STARTS[n])
            if value is None or value != want:
                fault("pattern %d: function start %s, intended %s" % (n, value, FUNCTION_STARTS[n]))
        elif kind == "R":
            rel = image.i32(site)
            value = site + 4 + rel
            if rel == 0 or image.mem[site - 1] != 0xE8 or value != symbols.get(CALL_TARGETS[n]):
                fault("pattern %d: call target 0x%X is not %s" % (n, value, CALL_TARGETS[n]))
        elif kind == "C":
            value = image.u32(site) & (0xFFFFFFFF if patch == 4 else 0xFF)
            if image.u32(site) == 0 or value != COPIED_VALUES[n]:
                fault("pattern %d: copies 0x%X, intended 0x%X" % (n, value, COPIED_VALUES[n]))
        elif kind == "P":
            if image.u32(site) == 0 or image.mem[site] != 0xE8:
                fault("pattern %d: the patched site is not the call" % n)
            check_displaced(starts, n, site, patch, moved=False)
        elif kind == "L":
            found = [m for m in find_all(image.mem, pattern) if m >= match]
            levels = found[6:10]
            want = [symbols.get(name) for name in LEVEL_FUNCTIONS]
            if levels != want:
                fault("pattern %d: matches 7 to 10 are not the level functions" % n)
            value = levels[0] if levels else 0
        elif kind == "O":
            values, at = [], site
            while len(values) < 7:
                hit = walk_back(image, at, aux["offset_tail"])
                if hit is None:
                    break
                values.insert(0, image.u32(hit - 4))
                at = hit - 1
            if values != STRUCT_OFFSETS:
                fault("pattern %d: structure offsets %s, intended %s" % (n, [hex(v) for v in values], [hex(v) for v in STRUCT_OFFSETS]))
            value = values[-1] if values else 0
        listing.append("pattern %d 0x%X 0x%X 0x%X" % (n, site, site + patch, value))

    if faults:
        for text in faults:
            print("gamesim sites: " + text, file=sys.stderr)
        return 1
    if args.listing:
        with open(args.listing, "w") as f:
            f.write("# pattern <descriptor> <site rva> <resume rva> <value; function starts and call targets as rvas>\n")
            f.write("# function <name> <rva>: the simulated game's entry points\n")
            f.write("\n".join(listing) + "\n")
            for name in sorted(symbols):
                if name.startswith(("sim_", "Sim")) and not name.startswith("sim_match_"):
                    f.write("function %s 0x%X\n" % (name, symbols[name]))
    print("gamesim sites: all %d patterns as intended" % len(patterns))
    return 0


if __name__ == "__main__":
    sys.exit(main())
