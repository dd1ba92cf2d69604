/*
 * Produces the shell's help and status text, appending lines that each end in CR LF to a string
 * the caller owns. Constant tables hold all of it: kGroups lays out the overview, kEntries holds
 * one manual entry per command, and kStatusTexts gives one line per status bit. appendHelp chooses
 * between one entry and the overview from the argument count, appendHelpEntry searches kEntries in
 * order with sameWord, and appendStatusTexts walks the 64 status bits from low to high. The tables
 * are constant and no state is kept between calls.
 */
#include "ocp/OcpHelp.h"

#include "ocp/OcpText.h"

namespace tavik::ocp {
namespace {

// Width each overview name is padded to. The pad is this minus the name's length in size_t
// arithmetic, so any name that is not last in its row must be at most 16 characters. The longest
// such name now, MagWriteAction2 at 15, gets one space.
constexpr size_t kNameColumn = 16;

// One overview block: its title line, then one output line per inner list of names.
struct HelpGroup {
  const char* title;
  std::initializer_list<std::initializer_list<const char*>> rows;
};

// The overview, group by group; names are padded to 16 columns except the
// last of a row.
const HelpGroup kGroups[] = {
    {"[ System ]",
     {{"IsOpenDevice", "OpenDevice", "CloseDevice", "CleanPrinter"},
      {"ListImage", "UploadImage", "RemoveImage", "ListFont"},
      {"UploadFont", "RemoveFont", "SetEncoding", "Help"},
      {"Exit"}}},
    {"[ Information ]",
     {{"GetStatus", "GetStatus2", "ClearStatus", "GetID"},
      {"GetVersion", "GetSerial", "GetHeadSerial", "GetRibbonType"},
      {"GetRibbonRemain", "GetTemperature"}}},
    {"[ Configuration ]",
     {{"LockPrinter", "UnlockPrinter", "Reboot", "SetLCDText"}, {"SBSStart", "SBSEnd"}}},
    {"[ Print ]",
     {{"InitPage", "SetPage", "ClearPage", "Print"},
      {"DoPrint", "DrawLine", "DrawRectangle", "DrawCircle"},
      {"DrawText", "DrawBarcode", "DrawImage"}}},
    {"[ Movement ]",
     {{"CardIn", "CardOut", "CardOutBack", "Move"}, {"MoveFromIn", "MoveFromOut", "Rotate"}}},
    {"[ Magnetic Encoding ]",
     {{"MagRead", "MagReadAction", "MagReadAction2", "MagGetBuffer"},
      {"MagWrite", "MagWriteAction", "MagWriteAction2", "MagSetBuffer"}}},
    {"[ Contact Smart Card Encoding ]",
     {{"ICHContact", "ICHDisContact", "ICPowerOn", "ICPowerOff"}, {"ICTransmit"}}},
    {"[ Contactless Smart Card Encoding ]", {{"RFPowerOn", "RFPowerOff", "RFTransmit"}}},
};

// Description lines shared by several entries.
#define PANEL_LINES                                                    \
  "    panel       Target panel(COLOR/RESIN/FLUORESCENT/OVERLAY)",     \
      "    sx sy       Start point", "    ex ey       End point"
// Like PANEL_LINES, this expands to three comma-separated literals, so written inside an entry's
// braces it adds three description lines. That lets DrawImage reuse UploadImage's upload fields,
// and both macros are undefined after the table.
#define UPLOAD_IMAGE_LINES                                                         \
  "    file_name   File name of the uploaded image", "    image_data  Hexidecimal image data", \
      "    terminator  Termination char('.')"

// One command's manual entry as appendHelpEntry prints it: name and summary under NAME, synopsis
// plus the optional continuation under SYNOPSIS, and the description lines, which carry their own
// indentation, under DESCRIPTION.
struct HelpEntry {
  // Matched against the word after help, and also printed in the NAME line.
  const char* name;
  const char* summary;
  const char* synopsis;
  const char* continuation;  // null: none
  // May be empty, in which case the DESCRIPTION heading is left out too.
  std::initializer_list<const char*> description;
};

// Searched from the top and the first match wins, so a repeated name would hide its later entries.
// Entries are found by name alone and need not follow kGroups; a command with no entry here makes
// Help fall back to the overview.
const HelpEntry kEntries[] = {
    {"IsOpenDevice", "Check whether printer is opened", "IsOpenDevice", nullptr, {}},
    {"OpenDevice", "Open printer device", "OpenDevice", nullptr, {}},
    {"CloseDevice", "Close printer device", "CloseDevice", nullptr, {}},
    {"CleanPrinter", "Clean printer", "CleanPrinter", nullptr, {}},
    {"ListImage", "List uploaded images", "ListImage", nullptr, {}},
    {"UploadImage", "Upload a image", "UploadImage file_name", "image_data terminator",
     {UPLOAD_IMAGE_LINES}},
    {"RemoveImage", "Remove uploaded images", "RemoveImage file_name", nullptr,
     {"    file_name    File name of the uploaded image"}},
    {"ListFont", "List uploaded fonts", "ListFont", nullptr, {}},
    {"UploadFont", "Upload a font", "UploadFont file_name", "font_data terminator",
     {"    file_name    File name of the uploaded font", "    font_data    Hexidecimal font data",
      "    terminator   Termination char('.')"}},
    {"RemoveFont", "Remove uploaded fonts", "RemoveFont file_name", nullptr,
     {"    file_name    File name of the uploaded font"}},
    {"SetEncoding", "Set text char encoding for DrawText", "SetEncoding code_name", nullptr,
     {"    code_name   European languages",
      "                    ASCII, ISO-8859-{1,2,3,4,5,7,9,10,13,14,15,16},",
      "                    KOI8-R, KOI8-U, KOI8-RU,",
      "                    CP{1250,1251,1252,1253,1254,1257}, CP{850,866,1131},",
      "                    Mac{Roman,CentralEurope,Iceland,Croatian,Romania},",
      "                    Mac{Cyrillic,Ukraine,Greek,Turkish},",
      "                    Macintosh",
      "                Semitic languages",
      "                    ISO-8859-{6,8}, CP{1255,1256}, CP862, Mac{Hebrew,Arabic}",
      "                Japanese",
      "                    EUC-JP, SHIFT_JIS, CP932, ISO-2022-JP, ISO-2022-JP-2,",
      "                    ISO-2022-JP-1",
      "                Chinese",
      "                    EUC-CN, HZ, GBK, CP936, GB18030, EUC-TW, BIG5, CP950,",
      "                    BIG5-HKSCS, BIG5-HKSCS:2004, BIG5-HKSCS:2001,",
      "                    BIG5-HKSCS:1999, ISO-2022-CN, ISO-2022-CN-EXT",
      "                Korean",
      "                    EUC-KR, CP949, ISO-2022-KR, JOHAB",
      "                Armenian",
      "                    ARMSCII-8",
      "                Georgian",
      "                    Georgian-Academy, Georgian-PS",
      "                Tajik",
      "                    KOI8-T",
      "                Kazakh",
      "                    PT154, RK1048",
      "                Thai",
      "                    ISO-8859-11, TIS-620, CP874, MacThai",
      "                Laotian",
      "                    MuleLao-1, CP1133",
      "                Vietnamese",
      "                    VISCII, TCVN, CP1258",
      "                Platform specifics",
      "                    HP-ROMAN8, NEXTSTEP"}},
    {"Help", "Show help", "Help [command]", nullptr, {}},
    {"Exit", "Close printer device and exit", "Exit", nullptr, {}},
    {"GetStatus", "Get status of printer", "GetStatus", nullptr, {}},
    {"GetStatus2", "Get extended status of printer", "GetStatus2", nullptr, {}},
    {"ClearStatus", "Clear error flags of printer", "ClearStatus", nullptr, {}},
    {"GetID", "Get printer ID", "GetID", nullptr, {}},
    {"GetVersion", "Get printer version", "GetVersion", nullptr, {}},
    {"GetSerial", "Get printer serial number", "GetSerial", nullptr, {}},
    {"GetHeadSerial", "Get printer serial number", "GetHeadSerial", nullptr, {}},
    {"GetRibbonType", "Get ribbon type in printer", "GetRibbonType", nullptr, {}},
    {"GetRibbonRemain", "Get ribbon balance in printer", "GetRibbonRemain", nullptr, {}},
    {"GetTemperature", "Get temperature of printer", "GetTemperature", nullptr, {}},
    {"LockPrinter", "Lock printer", "LockPrinter password", nullptr, {}},
    {"UnlockPrinter", "Unlock printer", "UnlockPrinter password [timeout]", nullptr, {}},
    {"Reboot", "Reboot printer", "Reboot", nullptr, {}},
    {"SetLCDText", "Display a message on the LCD", "SetLCDText line_number(0/1) text", nullptr, {}},
    {"SBSStart", "Start SBS(Step-By-Step) mode", "SBSStart", nullptr, {}},
    {"SBSEnd", "End SBS(Step-By-Step) mode", "SBSEnd", nullptr, {}},
    {"InitPage", "Initialize print page", "InitPage orientation(LANDSCAPE/PORTRAIT)", nullptr, {}},
    {"SetPage", "Set configuration of print page", "SetPage option option_value", nullptr,
     {"    SIDE        FRONT/BACK", "    ORIENTATION LANDSCAPE/PORTRAIT",
      "    EJECT       YES/NO", "    MODE        STANDARD/PARTIAL",
      "    DITHER      THRESHOLD/RANDOM/FIDDUSION/HALFTONE",
      "    LAMINATION  NO/TOP/BOTTOM/BOTH", "    OVERLAY     YES/NO"}},
    {"ClearPage", "Clear print page", "ClearPage", nullptr, {}},
    {"Print", "print a page", "Print [NOWAIT]", nullptr,
     {"    NOWAIT      Do not wait end of print"}},
    {"DoPrint", "print a page when SBS mode is on", "DoPrint", nullptr, {}},
    {"DrawLine", "Draw a line", "DrawLine panel sx sy ex ey r g b thickness", nullptr,
     {PANEL_LINES, "    r g b       Color(0~255)", "    thickness   Line thickness"}},
    {"DrawRectangle", "Draw a rectangle", "DrawRectangle panel sx sy ex ey r g b thickness",
     nullptr,
     {PANEL_LINES, "    r g b       Color(0~255)",
      "    thickness   Line thickness or filled(filled)"}},
    {"DrawCircle", "Draw a clrcle", "DrawCircle panel sx sy ex ey r g b thickness", nullptr,
     {PANEL_LINES, "    r g b       Color(0~255)",
      "    thickness   Line thickness or filled(filled)"}},
    {"DrawText", "Draw a text line", "DrawText panel sx sy ex ey r g b font align size text",
     nullptr,
     {PANEL_LINES, "    r g b       Color(0~255)", "    font        DEFAULT/uploaded_font_name",
      "    align       Text alignment(LEFT/CENTER/RIGHT)", "    size        Font size(6~32)",
      "    text        Text string"}},
    {"DrawBarcode", "Draw a barcode",
     "DrawBarcode panel sx sy ex ey r g b barcode align size text [opt1] [opt2]", nullptr,
     {PANEL_LINES, "    r g b       Background color(0~255)",
      "    barcode     1D(CODE39/ECODE39/EANX/EAN14/ITF14/CODE128/CODE128B/CODABAR)",
      "                2D(PDF417/MICROPDF417/DATAMATRIX/QRCODE/MAXICODE)",
      "    align       Text alignment(LEFT/CENTER/RIGHT)", "    size        Barcode size(6~32)",
      "    text        Text string", "    opt1        2D Barcode option 1",
      "                PDF417:      Security(0~8)", "                MICROPDF417: Not use",
      "                DATAMATRIX:  Not use",
      "                QRCODE:      Case(5:insensitive/10:sensitive)",
      "                MAXICODE:    Mode(4~6)", "    opt2        2D Barcode option 2",
      "                PDF417:      Columns(1~30)", "                MICROPDF417: Columns(1~4)",
      "                DATAMATRIX:  Not use", "                QRCODE:      Not use",
      "                MAXICODE:    Not use"}},
    {"DrawImage", "Draw a image", "DrawImage panel sx sy ex ey r g b scale [file_name]",
     "[image_data terminator]",
     {PANEL_LINES, "    r g b       Background color(0~255)",
      "    scale       Image scale(BEST/WIDTH/HEIGHT/FULL)", UPLOAD_IMAGE_LINES}},
    {"CardIn", "Insert a card to inside of printer from hopper", "CardIn", nullptr, {}},
    {"CardOut", "Eject a card from inside of printer to stacker", "CardOut", nullptr, {}},
    {"CardOutBack", "Eject a card from inside of printer to back side", "CardOutBack", nullptr, {}},
    {"Move", "Move a card to desired position",
     "Move position(PRINT/MAGNETIC/CONTACT/CONTACTLESS)", nullptr, {}},
    {"MoveFromIn", "Move a card to specified place from IN-SENSOR",
     "MoveFromIn distance(-127 ~ 127)",
     nullptr, {}},
    {"MoveFromOut", "Move a card to specified place from OUT-SENSOR",
     "MoveFromOut distance(-127 ~ 127)", nullptr, {}},
    {"Rotate", "Flip a card in printer", "Rotate", nullptr, {}},
    {"MagRead", "Read magnetic data", "MagRead track_id(T1/T2/T3/JIS) [track_id]", nullptr, {}},
    {"MagReadAction", "Read magnetic data to buffer",
     "MagReadAction track_id(T1/T2/T3/JIS) [track_id]", nullptr, {}},
    {"MagReadAction2", "Read magnetic bit data to buffer",
     "MagReadAction2 track_id(T1/T2/T3/JIS) [track_id]", nullptr, {}},
    {"MagGetBuffer", "Get magnetic data from buffer",
     "MagGetBuffer track_id(T1/T2/T3/JIS) [track_id]", nullptr, {}},
    {"MagWrite", "Write magnetic data",
     "MagWrite [coercivity(Hi/Lo)] track_id(T1/T2/T3/JIS) text [track_id text]", nullptr, {}},
    {"MagWriteAction", "Write magnetic data from buffer",
     "MagWriteAction [coercivity(Hi/Lo)] track_id(T1/T2/T3/JIS) [track_id]", nullptr, {}},
    {"MagWriteAction2", "Write magnetic bit data from buffer",
     "MagWriteAction2 [coercivity(Hi/Lo)] track_id(T1/T2/T3/JIS) dpi [track_id dpi]", nullptr, {}},
    {"MagSetBuffer", "Set magnetic data to buffer",
     "MagSetBuffer track_id(T1/T2/T3/JIS) text [track_id text]", nullptr, {}},
    {"ICHContact", "Contact reader to a Smart card", "ICHContact", nullptr, {}},
    {"ICHDisContact", "Discontact reader from a Smart card", "ICHDisContact", nullptr, {}},
    {"ICPowerOn", "Power on a contact Smart card", "ICPowerOn device_id(IN/EX)", nullptr, {}},
    {"ICPowerOff", "Power off a contact Smart card", "ICPowerOff device_id(IN/EX)", nullptr, {}},
    {"ICTransmit", "Transmit APDU command to a contact Smart card",
     "ICTransmit device_id(IN/EX) hex_apdu", nullptr, {}},
    {"RFPowerOn", "Power on a contactless Smart card", "RFPowerOn device_id(IN/EX)", nullptr, {}},
    {"RFPowerOff", "Power off a contactless Smart card", "RFPowerOff device_id(IN/EX)", nullptr,
     {}},
    {"RFTransmit", "Transmit APDU command to a contactless Smart card",
     "RFTransmit device_id(IN/EX) hex_apdu", nullptr, {}},
};

#undef PANEL_LINES
#undef UPLOAD_IMAGE_LINES

// Status lines by bit number; null: the bit has no text.
const char* const kStatusTexts[64] = {
    "- Incoming a card",
    "- Ejecting a card",
    "- Moving a card to print position",
    "- Moving a card to flopper",
    "- Moving a card to printer",
    "- Moving a card to contact smart card encoding position",
    "- Moving a card to caontctless smart card encoding position",
    "- Moving a card to magnatic stripe encoding position",
    "- Lifting thermal head",
    "- Putting down thermal head",
    "- Dis-contacting smart card reader",
    "- Contacting smart card reader",
    "- Printing",
    "- Reading/Writing magnetic stripe",
    "- Aligning ribbon",
    "- Winding ribbon",
    "- Flipping a card to top side",
    "- Flipping a card to bottom side",
    "- There is no card on the hopper",  // bit 18, spoken when clear
    "- Thermal head is lifted",
    "- There is a card in the printer",
    "- There is no card in the printer",
    "- Flipper is on top side",
    "- Dual side printer",
    "- Receiving spool data",
    "- There is spool data",
    "- Running SBS command",
    "- SBS mode is on",
    "- Top cover is opened",
    "- Initializing printer",
    nullptr,  // bit 30
    "- Test mode is on",
    "- Error on incoming a card",
    "- Error on move to print position",
    "- Error on ejecting a card",
    "- Error on move to magnetic encoding position",
    "- Error on move to contact smart encoding position",
    "- Error on move to ",
    "- Error on move to flopper",
    "- Error on move to printer",
    "- Error on lifting thermal head",
    "- Error on putting down thermal head",
    "- Error on dis-contacting smart card reader",
    "- Error on contacting smart card reader",
    "- Error on flipping a card to top side",
    "- Error on flipping a card to bottom side",
    "- Error on printing",
    "- Error on reading/writing magnetic stripe",
    "- Error on aligning ribbon",
    "- Error on winding ribbon",
    "- There is no thermal head",
    "- Thermal head is overheated",
    "- Ribbon is empty",
    "- Error on data",
    "- Error on ejecting a card to back side",
    "- Error on erasing",
    "- Error on authentication",
    "- Error on reading magnetic track 1",
    "- Error on reading magnetic track 2",
    "- Error on reading magnetic track 3",
    nullptr, nullptr, nullptr, nullptr,  // bits 60-63
};

// Index into kStatusTexts of the one bit whose line is printed when the bit is clear rather than
// set, so it must stay in step with the table's hopper line.
constexpr int kHopperEmptyBit = 18;

// Takes string_view so literals and built std::string lines go through the same path. An empty
// text yields a bare CR LF, which the overview uses between groups.
void appendLine(std::string_view text, std::string* out) {
  out->append(text);
  out->append("\r\n");
}

}  // namespace

// Prints the heading line, then for each group its title, one padded line per row and a blank
// line, including after the last group. For the row {SBSStart, SBSEnd}, SBSStart has 8 characters
// and gets 8 spaces, so SBSEnd starts at column 17.
void appendHelpOverview(std::string* out) {
  appendLine("Open Card Print Help", out);
  for (const HelpGroup& group : kGroups) {
    appendLine(group.title, out);
    for (const auto& row : group.rows) {
      // Each row is built on its own, so the padding is measured from the row's own start.
      std::string line;
      size_t i = 0;
      for (const char* name : row) {
        line.append(name);
        // i counts the names placed so far. Padding is skipped after the last one so lines carry
        // no trailing spaces, and a single-name row such as {Exit} gets none at all.
        if (++i < row.size()) line.append(kNameColumn - std::string_view(name).size(), ' ');
      }
      appendLine(line, out);
    }
    appendLine("", out);
  }
}

// Scans kEntries with sameWord, prints the first match, then stops. For DrawLine the output is
// NAME:, the indented name and summary, SYNOPSIS:, the indented synopsis, DESCRIPTION:, and five
// lines: three from PANEL_LINES, then the color line and the thickness line. An unknown name
// appends nothing and returns false, so the caller can choose what to print instead.
bool appendHelpEntry(std::string_view name, std::string* out) {
  for (const HelpEntry& e : kEntries) {
    if (!sameWord(name, e.name)) continue;
    appendLine("NAME:", out);
    appendLine(std::string("    ") + e.name + "  -  " + e.summary, out);
    appendLine("SYNOPSIS:", out);
    appendLine(std::string("    ") + e.synopsis, out);
    // Entries such as UploadImage show the data that follows the command on a second indented
    // synopsis line, here image_data terminator.
    if (e.continuation != nullptr) appendLine(std::string("    ") + e.continuation, out);
    // Commands with no argument fields, such as GetID, stop after the synopsis, giving four lines
    // in all.
    if (e.description.size() > 0) {
      appendLine("DESCRIPTION:", out);
      for (const char* line : e.description) appendLine(line, out);
    }
    return true;
  }
  return false;
}

// args[0] is the command word itself, so an argCount of 2 means exactly one name follows. Help
// alone, Help with two or more words, or a name with no entry all print the overview. args[1] is
// read only when argCount is 2, so args must hold argCount strings.
void appendHelp(int argCount, const std::string* args, std::string* out) {
  if (argCount == 2 && appendHelpEntry(args[1], out)) return;
  appendHelpOverview(out);
}

// Walks all 64 bits from 0 upward, so lines come in bit order, and skips bits whose text is null
// whatever their value. Status 0 yields only the hopper line, because bit 18 prints when clear.
// Status 0x41000, with bits 12 and 18 set, yields only "- Printing".
void appendStatusTexts(uint64_t status, std::string* out) {
  for (int bit = 0; bit < 64; ++bit) {
    if (kStatusTexts[bit] == nullptr) continue;
    // The shift is done on the 64-bit value, so the second status word in bits 32-63 is reached
    // too.
    bool set = ((status >> bit) & 1) != 0;
    // For bit 18 the test is inverted; every other bit prints when set.
    if (bit == kHopperEmptyBit ? !set : set) appendLine(kStatusTexts[bit], out);
  }
}

}  // namespace tavik::ocp
