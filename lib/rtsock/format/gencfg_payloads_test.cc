/*
 * Compares the exact text that gencfg_payload_render appends for hand-encoded TLV blobs. Table
 * rows go through run once with a working allocator, and run_failing then replays them with one
 * allocation failing per pass. Both reach the renderer through render and count blocks through the
 * static members of Blocks. Constructing a Blocks resets those counters, so a result has to be
 * read before the next one is built.
 */
#include "fmt_internal.h"
#include "gencfg_decode.h"

#include <quarn/idl_reflect.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The blocks the renderers hold, with an allocation that fails on request.
struct Blocks {
  // Signed, so a surplus release shows as a negative number and fails the comparison with 0 just
  // as a leak does.
  static int live;
  static int calls;
  static int fail_at; // 1-based; 0: never
  static void *alloc(uint32_t size, void *) {
    // The count moves before the test, so fail_at 1 refuses the first request. Later requests
    // succeed again, and a refused one leaves live alone.
    if (++calls == fail_at) return nullptr;
    live++;
    // malloc(0) may return null, which the caller would take for a failed allocation.
    return malloc(size ? size : 1);
  }
  static void release(void *p, void *) {
    live--;
    free(p);
  }
  explicit Blocks(int fail = 0) {
    live = calls = 0;
    fail_at = fail;
    quarn::rtsfmt::gencfg_set_allocator(alloc, release);
  }
  ~Blocks() { quarn::rtsfmt::gencfg_set_allocator(nullptr, nullptr); }
};
int Blocks::live, Blocks::calls, Blocks::fail_at;

struct Case {
  uint16_t major, minor;
  const char *blob; // hex, blanks ignored
  std::string text; // what the payload renderer appends
};

// Renders the payload of a gencfg_msg holding blob; false when the major
// type is not one of these families.
bool render(uint16_t major, uint16_t minor, const char *blob_hex, std::string *text) {
  // In the rows, blanks set off tag, length and value: "0002 0002 00030000" is tag 2, length 2,
  // value 3 and two bytes of padding that the length leaves out.
  std::string hex;
  for (const char *c = blob_hex; *c; c++)
    if (*c != ' ') hex += *c;
  std::vector<uint8_t> blob;
  EXPECT_TRUE(quarn::idl::parse_hex(hex, &blob)) << blob_hex;
  gencfg_msg m{};
  m.hdr.rtsh_type = 72;
  m.major_type = major;
  m.minor_type = minor;
  // data() of an empty vector may or may not be null, so an empty blob is given a definite null.
  m.blob = blob.empty() ? nullptr : blob.data();
  m.blob_len = uint32_t(blob.size());
  std::vector<char> buf(8192, 0);
  char *cur = buf.data();
  // The last byte of the zeroed buffer is withheld from the renderer, so the text read back is
  // terminated even when the room is used up.
  int32_t rem = int32_t(buf.size() - 1);
  bool known = quarn::rtsfmt::gencfg_payload_render(&m, &cur, &rem);
  *text = buf.data();
  return known;
}

void run(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    Blocks b;
    std::string text;
    // True is expected for rows with empty text too: the result tells that the family is known,
    // not that something was printed.
    EXPECT_TRUE(render(c.major, c.minor, c.blob, &text));
    EXPECT_EQ(text, c.text) << "major " << c.major << " minor " << c.minor << ": " << c.blob;
    EXPECT_EQ(Blocks::live, 0) << c.blob;
  }
}

// Decoding with every allocation failing in turn: nothing stays allocated
// and a renderer adds at most what it had decoded.
void run_failing(const std::vector<Case> &cases) {
  // A first pass without failures counts the requests, then one pass for each request number
  // refuses that one. A case that needs no block skips the second part.
  for (const Case &c : cases) {
    int needed;
    {
      // The inner scope ends this Blocks before the loop builds others, because the destructor
      // withdraws the hooks and overlapping objects would undo each other's setup.
      Blocks b;
      std::string text;
      render(c.major, c.minor, c.blob, &text);
      needed = Blocks::calls;
    }
    for (int n = 1; n <= needed; n++) {
      Blocks b(n);
      std::string text;
      render(c.major, c.minor, c.blob, &text);
      EXPECT_EQ(Blocks::live, 0) << c.blob << " failing allocation " << n;
      // A partly decoded record can print differently from the full one, so the length is bounded
      // and the text is not compared.
      EXPECT_LE(text.size(), c.text.size()) << c.blob << " failing allocation " << n;
    }
  }
}

// 128 is the length 0080 given in the last interface-set row.
const std::string kName128(128, 'A');

// In the second row tag 1 has 2 bytes where the index needs 4, so decoding stops there: the name
// before it is kept and the index prints as 0.
const std::vector<Case> kIflset = {
    {10, 0,
     "0001 0004 00000007  0002 0002 00030000  0003 0004 69667331  0004 0008 67652d30 2f302f30"
     "0006 0001 01000000",
     " iflset name: ifs1, index: 7, interface name: ge-0/0/0, devindex 3, dynamic: yes"},
    // any minor type; a failed decode prints what it had decoded
    {10, 9, "0003 0002 61620000  0001 0002 00070000",
     " iflset name: ab, index: 0, interface name: , devindex 0, dynamic: no"},
    // a name filling its 128 bytes ends there, not in the next field
    {10, 0,
     "0003 0080 41414141414141414141414141414141414141414141414141414141414141414141414141414141"
     "414141414141414141414141414141414141414141414141414141414141414141414141414141414141"
     "414141414141414141414141414141414141414141414141414141414141414141414141414141414141"
     "41414141  0004 0001 78000000",
     " iflset name: " + kName128 + ", index: 0, interface name: x, devindex 0, dynamic: no"},
};

// The minor type does not matter here, and the instance is printed signed, ffffffff as -1. A
// failed decode prints nothing, unlike the interface sets.
const std::vector<Case> kAncp = {
    {26, 0, "0001 0004 00000005", " instance: 5"},
    {26, 3, "0001 0004 ffffffff", " instance: -1"},
    {26, 0, "0001 0002 00050000", ""}, // a u32 of 2 bytes
    {26, 0, "000000", ""},             // nothing decoded
};

// Tag 8 of minor type 2 is decoded but not printed, yet a wrong length in it still suppresses the
// line. Thresholds are unsigned: fffffffe prints as 4294967294.
const std::vector<Case> kAnalytics = {
    {67, 1,
     "0001 0001 01000000  0002 0002 001e0000  0003 0001 01000000  0004 0002 00640000"
     "0005 0004 00000001  0006 0004 00000002  0007 0004 00000003  0008 0004 00000004",
     " type=gbl_cfg: ts=1 tsint=30sec qs=1 qsint=100msec lth=1 ltl=2 dth=3 dtl=4"},
    {67, 2,
     "0001 0002 000c0000  0008 0002 00090000  0002 0001 01000000  0003 0001 02000000"
     "0004 0004 00000005  0005 0004 00000006  0006 0004 00000007  0007 0004 fffffffe",
     " type=ifd_cfg: ifd_idx=12 ts=1 qm=2 lth=5 ltl=6 dth=7 dtl=4294967294"},
    {67, 2, "0008 0001 05000000", ""}, // tag 8 of one byte
    {67, 3, "0001 0002 000c0000", ""},
};

// Minor types 0 and 1 give the same text. The 64-bit id is signed and the flags are 0x0 when their
// tag is absent.
const std::vector<Case> kTelemd = {
    {70, 0, "0001 0008 ffffffffffffffff  0002 0004 00000010",
     " type=counter_cfg: id=-1, flags=0x10"},
    {70, 1, "0001 0008 7fffffffffffffff", " type=counter_cfg: id=9223372036854775807, flags=0x0"},
    {70, 2, "0001 0008 0000000000000001", ""},
    {70, 0, "0001 0007 00000000000001 00", ""}, // a u64 of 7 bytes
};

// Absent strings print as (null) and absent numbers as 0. The address is big-endian: 80000010
// gives 128.0.0.16.
const std::string kEpHead = "\nSATD minor type:      0\nslot:                 100"
                            "\nmodel:                EX\nserial number:        SN1"
                            "\nalias:                (null)\nstate:                3"
                            "\nsystem id:            00:11:22:33:44:55"
                            "\nredundancy group id:  -1\nmcast replication:    0"
                            "\nstat port number:     0\namd port number:      0"
                            "\ncpd port number:      0\nep connectivity:      2"
                            "\ninband lb addr:       128.0.0.16";
// The renderer fixes the order of the lists: tag 0014 fills the configured list, printed first
// although its item follows those of tag 0013. Member addresses are plain hex, so 0a000001 loses
// its leading zero.
const std::string kEpLists =
    "\nnumber of cascade interfaces configured:  1"
    "\nlist of cascade interfaces configured\n-------------------------"
    "\ncas9"
    "\nnumber of cascade interfaces operational:  2"
    "\nlist of cascade interfaces operational\n-------------------------"
    "\ncas0\ncas1"
    "\nnumber of uplink interfaces:  1"
    "\nlist of uplink interfaces\n-------------------------\nxe-0/0/1"
    "\nList of EVPN Member IPs\n-------------------------\na000001\na000002"
    "\nList of EVPN Member Chassis IDs\n-------------------------\n7";
const std::string kEpNoLists = "\nnumber of cascade interfaces configured:  0"
                               "\nnumber of cascade interfaces operational:  0"
                               "\nnumber of uplink interfaces:  0";

// A repeated tag adds an element, and elements are nested items: length 000c covers a 4-byte inner
// header and 8 bytes of name. In the row with model EEX the padding byte is ff, so reading on past
// the three bytes would show in the text.
const std::vector<Case> kEp = {
    {76, 0,
     "0001 0004 00000002  0002 0002 45580000  0004 000c 0001 0008 78652d30 2f302f31"
     "0006 0002 00640000  000a 0004 80000010  000b 0004 ffffffff  000c 0006 00112233 44550000"
     "000d 0003 534e3100  000e 0004 00000003  0013 0008 0001 0004 63617330"
     "0013 0008 0001 0004 63617331  0014 0008 0001 0004 63617339"
     "0016 0008 0a000001 0a000002  0018 0004 00000007",
     kEpHead + kEpLists},
    // the lists of a failed decode are still printed
    {76, 0, "0004 000c 0001 0008 78652d30 2f302f31  0001 0002 00020000",
     "\nnumber of cascade interfaces configured:  0\nnumber of cascade interfaces operational:  0"
     "\nnumber of uplink interfaces:  1\nlist of uplink interfaces\n-------------------------"
     "\nxe-0/0/1"},
    // a model without a terminator is its three stored bytes (under ASan a
    // read past the block fails)
    {76, 0, "0002 0003 454558ff  0006 0002 00010000",
     "\nSATD minor type:      0\nslot:                 1\nmodel:                EEX"
     "\nserial number:        (null)\nalias:                (null)\nstate:                0"
     "\nsystem id:            00:00:00:00:00:00\nredundancy group id:  0"
     "\nmcast replication:    0\nstat port number:     0\namd port number:      0"
     "\ncpd port number:      0\nep connectivity:      0\ninband lb addr:       0.0.0.0" +
         kEpNoLists},
    {76, 1, "0001 0002 00040000  0002 0008 0001 0004 00000001  0002 0008 0001 0004 00000002",
     "\nSATD minor type:      1\nslot:                 4\nnumber of interfaces: 2"},
    {76, 1, "0001 0001 04000000", ""},
    {76, 9, "0001 0002 00040000", "\nSATD minor type = [UNKNOWN]"},
};

// Must stay defined before kMacIpCases and unchanged after it, since those rows keep pointers into
// this string.
const std::string kMacIp =
    "0002 0010 0a000001 00000000 00000000 00000000  0003 0006 00112233 44550000"
    "0004 0002 00050000  0005 0004 00000009";
// The minor type picks the address form: 1 takes the first four of the sixteen bytes, 2 takes them
// all, 3 leaves the address empty and still prints the rest.
const std::vector<Case> kMacIpCases = {
    {90, 1, kMacIp.c_str(), "IP: 10.0.0.1, MAC: 0:11:22:33:44:55 BD 5 IFL index 9"},
    {90, 2,
     "0002 0010 20010db8 00000000 00000000 00000001  0003 0006 0a0b0c0d 0e0f0000"
     "0004 0002 ffff0000  0005 0004 ffffffff",
     "IP: 2001:db8::1, MAC: a:b:c:d:e:f BD 65535 IFL index 4294967295"},
    {90, 3, kMacIp.c_str(), "IP: , MAC: 0:11:22:33:44:55 BD 5 IFL index 9"},
    {90, 1, "000000", "IP: 0.0.0.0, MAC: 0:0:0:0:0:0 BD 0 IFL index 0"}, // nothing decoded
    {90, 1, "0004 0001 05000000", ""},                                   // a u16 of one byte
};

TEST(GencfgPayloads, InterfaceSet) {
  run(kIflset);
}
TEST(GencfgPayloads, AccessNodeControl) {
  run(kAncp);
}
TEST(GencfgPayloads, Analytics) {
  run(kAnalytics);
}
TEST(GencfgPayloads, TelemetryCounter) {
  run(kTelemd);
}
TEST(GencfgPayloads, ExtendedPortDeviceAndInterface) {
  run(kEp);
}
TEST(GencfgPayloads, MacIpBinding) {
  run(kMacIpCases);
}

// A table for a new family has to be added to this list to get the failing passes.
TEST(GencfgPayloads, AllocationFailuresLeaveNothingHeld) {
  for (const auto *cases : {&kIflset, &kAncp, &kAnalytics, &kTelemd, &kEp, &kMacIpCases})
    run_failing(*cases);
}

TEST(GencfgPayloads, OtherMajorTypesAreNotRendered) {
  // The blob is a well-formed u32 item, so the refusal comes from the major type and not from a
  // decoding error.
  for (uint16_t major : {0, 2, 8, 15, 40, 57, 59, 80, 83, 91}) {
    std::string text;
    EXPECT_FALSE(render(major, 1, "0001 0004 00000005", &text)) << major;
    EXPECT_EQ(text, "") << major;
  }
}

} // namespace
