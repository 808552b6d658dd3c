// Every text the command-line tool prints, in one place. The tool prints
// from these; so do the tests that compose a line rather than spell it out
// (cli_forms_test, cli_get_test and cli_put_test, and the helpers of
// tests/support/cli_texts.h). The other tests spell their lines out, so that
// a changed text fails them. Each is a printf format; its arguments are
// listed beside it. A line about a remote operation ends in the client's
// reason, one about a local failure names the local path.
#pragma once

#include <cerrno>

namespace tovira {
namespace msg {

// The usage text, without its closing newline. It is fixed, byte for byte,
// for the scripts that read it: new forms and options (mount among them)
// are told in README and the man page.
inline constexpr char kUsage[] =
    "用法: tovira-cli <命令> [参数]\n"
    "\n"
    "  ls    [路径]                 列出 SD 卡目录(默认 /)\n"
    "  get   <远端> <本地>          下载文件;远端为目录时递归下载到本地目录\n"
    "  put   <本地> [远端目录或路径] 上传文件或目录(递归);目标是已存在目录则拼文件名,否则作为完整路径\n"
    "  nro   <本地.nro> [远端路径]  写入 NRO,默认 switch/<文件名>\n"
    "  mkdir <远端目录>\n"
    "  rm    <远端> [--dir]         删除文件或目录(递归)\n"
    "  mv    <远端旧> <远端新>\n"
    "  df                            显示 SD 卡容量\n"
    "\n"
    "示例:\n"
    "  tovira-cli ls /switch\n"
    "  tovira-cli nro ./hbmenu.nro\n"
    "  tovira-cli put ./payload /switch\n"
    "  tovira-cli get /switch/logs ./logs";

// Dispatch and the link.
inline constexpr char kUnknownCommand[] = "未知命令: %s\n\n";        // the word; the usage follows
inline constexpr char kConnectFailed[] = "连接 Switch 失败: %s\n";   // the link's text
inline constexpr char kVersion[] = "tovira-cli %s\n";                // the version
// Several consoles and none chosen: the link's line naming them.
inline constexpr char kChooseConsole[] =
    "连接 Switch 失败: %s;请用 -s <名称> 或环境变量 TOVIRA_DEVICE 选一台(名称见 tovira-cli devices)\n";
inline constexpr char kConsoleNameMissing[] = "%s 后面要跟一台 Switch 的名称(见 tovira-cli devices)\n";  // the option

// devices: one console a line, its fields apart by tabs, for scripts.
inline constexpr char kDeviceLine[] = "%s\t%s\t%s\t%s\n";  // name, port path, speed, whether it opens now
inline constexpr char kNoDevices[] = "未找到 Switch 设备 %04X:%04X\n";  // vendor, product
inline constexpr char kDevicesFailed[] = "列出 Switch 设备失败: %s\n";   // the link's text
inline constexpr char kDeviceReady[] = "可用";
inline constexpr char kDeviceBusy[] = "被占用(另一个程序正在用它)";
inline constexpr char kDeviceNoPermission[] = "无权限(见 udev 规则 packaging/60-tovira.rules)";
inline constexpr char kDeviceFailed[] = "无法打开: %s";  // libusb's text
inline constexpr char kSpeedLow[] = "低速";
inline constexpr char kSpeedFull[] = "全速";
inline constexpr char kSpeedHigh[] = "高速";
inline constexpr char kSpeedSuper[] = "超高速";
inline constexpr char kSpeedSuperPlus[] = "超高速+";
inline constexpr char kSpeedUnknown[] = "速度未知";

// ls.
inline constexpr char kListFailedOne[] = "列目录失败: %s\n";  // reason (one path)
inline constexpr char kListFailedOneHinted[] = "列目录失败: %s%s\n";  // reason, hint (one path)
inline constexpr char kListHeader[] = "%s:\n";                 // remote folder
inline constexpr char kListDirMark[] = "  [目录] ";
inline constexpr char kListSize[] = "  %12llu  ";  // size; then the name (of a file asked for: its path)
inline constexpr char kListCount[] = "共 %zu 项\n";

// Reading the words.
inline constexpr char kUnknownOption[] = "%s 不认识选项 %s;用法: %s;以 - 开头的名称请放在 -- 之后\n";  // command, word, forms
inline constexpr char kUnknownOptionNoNames[] = "%s 不认识选项 %s;用法: %s\n";  // the same, of a command without names
inline constexpr char kFormsLs[] = "ls [远端]...";
inline constexpr char kFormsGet[] = "get <远端>... [本地]";
inline constexpr char kFormsPut[] = "put <本地>... [远端]";
inline constexpr char kFormsNro[] = "nro <本地.nro> [远端路径或目录]";
inline constexpr char kFormsMkdir[] = "mkdir [-p] <远端目录>...";
inline constexpr char kFormsRm[] = "rm [--dir|-r] <远端>...";
inline constexpr char kFormsMv[] = "mv <远端旧> <远端新>";
inline constexpr char kFormsDf[] = "df";
inline constexpr char kFormsMount[] = "mount <本地目录>";
inline constexpr char kFormsDevices[] = "devices";
inline constexpr char kNoMatch[] = "没有与 %s 匹配的远端条目\n";  // remote pattern

// Resolving the words of a transfer.
inline constexpr char kNoLocalName[] = "无法确定本地路径的名称 %s\n";      // local path
inline constexpr char kNoRemoteName[] = "无法确定远端路径的名称 %s\n";     // remote path
inline constexpr char kNotAnExistingFolder[] = "目标不是已存在的目录 %s: %s\n";  // remote path, reason
inline constexpr char kNotAFolder[] = "目标不是目录 %s\n";                 // remote path
inline constexpr char kLocalNotAFolder[] = "本地目标不是目录 %s\n";        // local path
inline constexpr char kSourcesClash[] = "有两个来源都叫 %s,在 %s 中会互相覆盖\n";  // name, destination
// Two sources whose names the destination may take for one (case, or NFC
// and NFD), as a card or a Mac's disk does.
inline constexpr char kSourcesFoldClash[] = "有两个来源 %s 和 %s 在 %s 中是同一个名称,会互相覆盖\n";  // name, name, destination

// mount.
inline constexpr char kMountOneFolder[] = "mount 只挂载到一个目录: tovira-cli mount <本地目录>";
inline constexpr char kMountNotAFolder[] = "挂载点不是已存在的目录: %s\n";           // local path
inline constexpr char kMountReady[] = "SD 卡已挂载到 %s (卸载: %s %s,或按 Ctrl-C)\n";  // folder, command, folder
inline constexpr char kMountLost[] = "与 Switch 的连接中断,已卸载 %s: %s\n";       // folder, reason
inline constexpr char kMountFailed[] = "无法挂载 %s: %s\n";                         // folder, reason

// nro.
inline constexpr char kNroOneFile[] = "nro 只推送一个文件;多个文件请用 put <本地>... /switch";
inline constexpr char kNroTwoLocals[] =
    "nro 的两个词都是本地 .nro 文件,无法判断哪个是远端路径;多个文件请用 put <本地>... /switch";
inline constexpr char kNroPushing[] = "推送 %s -> %s\n";  // local, remote
inline constexpr char kNroDone[] = "完成,在 Switch 的 hbmenu 中即可看到它\n";

// mkdir, rm, mv, df.
inline constexpr char kMkdirFailedOne[] = "创建目录失败: %s\n";                        // reason
inline constexpr char kMkdirFailedOneHinted[] = "创建目录失败: %s%s\n";                  // reason, hint
inline constexpr char kMkdirNotAFolder[] = "创建目录失败 %s: %s 已存在且不是目录\n";  // path, the part in the way
inline constexpr char kRmRootRefused[] = "拒绝删除根目录 /\n";
// The hint below, or nothing, after the reason.
inline constexpr char kRemoveFailedHinted[] = "删除失败 %s: %s%s\n";  // remote path, reason, hint
inline constexpr char kRemoveFailedOneHinted[] = "删除失败: %s%s\n";  // reason, hint
inline constexpr char kFullFolderHint[] = ";这是非空目录,rm --dir 会连同其中的内容一起删除";
inline constexpr char kMvTwoPaths[] = "mv 只接受两个路径: mv <远端旧> <远端新>";
inline constexpr char kRenameFailed[] = "重命名失败: %s\n";   // reason
inline constexpr char kRenameFailedHinted[] = "重命名失败: %s%s\n";  // reason, hint
// A rename between two spellings of one name goes through a temporary name.
inline constexpr char kRenameLeftAt[] = "重命名失败: %s;条目可能留在 %s\n";  // reason, the temporary path
inline constexpr char kRenameUnconfirmed[] = "重命名后无法确认 %s: %s\n";     // new path, reason
inline constexpr char kRenameUnchanged[] = "重命名失败: 卡上仍没有 %s\n";     // new path
inline constexpr char kStatFsFailed[] = "读取容量失败: %s\n";  // reason
inline constexpr char kCapacity[] = "总容量 %.2f GB,可用 %.2f GB\n";  // total, free (GiB)

// After the reason of a refused request, what one Stat after it tells
// (cli/hints.h): the remote path where the line does not name it, or the
// cause.
inline constexpr char kHintPath[] = ";远端 %s";              // remote path
inline constexpr char kHintExists[] = ";%s 已存在";          // remote path
inline constexpr char kHintExistsNamed[] = ";已存在";        // of the path the line names
inline constexpr char kHintNoFolder[] = ";上级目录不存在: %s";  // the missing folder
inline constexpr char kHintNotAFolder[] = ";%s 不是目录";    // what stands where a folder should

// The download walk.
inline constexpr char kReadFailed[] = "读取 %s 失败: %s\n";       // remote path, reason
inline constexpr char kMakeLocalDirFailed[] = "无法创建本地目录 %s (%s)\n";  // local folder, why
inline constexpr char kListFailed[] = "列目录失败 %s: %s\n";      // remote path, reason
inline constexpr char kDownloadFailed[] = "下载失败 %s: %s\n";    // remote path, reason
inline constexpr char kBadRemoteName[] = "设备返回了非法文件名 (目录 %s)\n";  // remote folder
// Two remote names that the local disk takes for one (it folds case, or
// NFC and NFD): the second is not written.
inline constexpr char kLocalNameClash[] = "名称冲突 %s: 与本地的 %s 是同一个名称,未下载\n";  // remote path, local path
inline constexpr char kFileMeetsFolder[] = "类型冲突 %s: 本地的 %s 是目录,未下载\n";  // remote path, local path
inline constexpr char kFolderMeetsFile[] = "类型冲突 %s: 本地的 %s 不是目录,未下载\n";  // remote path, local path
// A remote name that the local folder already holds under another case
// or form: it is left as it is.
inline constexpr char kLocalNameTaken[] = "名称冲突 %s: 本地已有 %s,未下载\n";  // remote path, local path
inline constexpr char kLocalNameTooLong[] = "名称过长 %s: 本地文件名最长 %ld 字节,未下载\n";  // remote path, limit

// The upload walk.
inline constexpr char kMkdirFailed[] = "创建目录失败 %s: %s\n";    // remote path, reason
inline constexpr char kMkdirFailedHinted[] = "创建目录失败 %s: %s%s\n";  // remote path, reason, hint
inline constexpr char kReadLocalDirFailed[] = "无法读取本地目录 %s\n";  // local folder
inline constexpr char kLocalStatFailed[] = "无法读取本地路径的状态 %s (%s)\n";  // local path, why
inline constexpr char kUploadFailed[] = "上传失败 %s: %s\n";       // local path, reason
inline constexpr char kUploadFailedHinted[] = "上传失败 %s: %s%s\n";  // local path, reason, hint
inline constexpr char kSkippedLinkLoop[] = "跳过符号链接循环 %s\n";   // local path
inline constexpr char kSkippedNotRegular[] = "跳过非普通文件 %s\n";   // local path
// Two local names in one folder that the card takes for one: the second is
// not sent.
inline constexpr char kCardNameClash[] = "名称冲突 %s: 与 %s 在卡上是同一个名称,未上传\n";  // local path, the first
// A name the card cannot hold, refused before anything of it is sent.
inline constexpr char kCardNameNotUtf8[] = "名称不可用 %s: 卡上的名称须是 UTF-8 文本,未上传\n";  // local path
inline constexpr char kCardNameForbidden[] = "名称不可用 %s: 卡上的名称不能含有 %s,未上传\n";  // local path, the character
inline constexpr char kCardNameTrailing[] = "名称不可用 %s: 卡上的名称不能以点或空格结尾,未上传\n";  // local path
inline constexpr char kCardNameTooLong[] =
    "名称不可用 %s: 卡上的名称最长 255 个 UTF-16 单元,这个有 %zu 个,未上传\n";  // local path, its units
// A file the card has no room for, refused before its first byte.
inline constexpr char kNoRoom[] = "空间不足 %s: 需要 %llu 字节,卡上可用 %llu 字节,未上传\n";  // local path, size, free
// After the reason of a refused Write of a file too large for FAT32.
inline constexpr char kFat32Limit[] = "%s (FAT32 格式的卡上单个文件最大 4 GiB - 1 字节)";  // the reason
// A local name that an entry already on the card has under another case.
inline constexpr char kCardNameTaken[] = "名称冲突 %s: 卡上已有 %s,未上传\n";  // local path, remote path

// Standard output could not be written.
inline constexpr char kStdoutFailed[] = "写入标准输出失败 (%s)\n";  // why

// Reasons the walks give themselves.
inline constexpr char kCancelled[] = "已取消";

// A local failure's reason, after the client's text: " (<why>)".
inline constexpr char kLocalReason[] = "%s (%s)";  // the client's text, why
// Why, by errno; others show as "错误 <n>".
struct ErrnoText {
    int err;
    const char* text;
};
inline constexpr ErrnoText kErrnoTexts[] = {
    {ENOSPC, "设备上没有空间"},
    {EDQUOT, "超出磁盘配额"},
    {EACCES, "权限不够"},
    {EPERM, "不允许的操作"},
    {ENOENT, "没有那个文件或目录"},
    {ENOTDIR, "不是目录"},
    {EISDIR, "是一个目录"},
    {EEXIST, "文件已存在"},
    {ENAMETOOLONG, "文件名过长"},
    {ELOOP, "符号连接的层数过多"},
    {EROFS, "只读文件系统"},
    {EIO, "输入/输出错误"},
    {EFBIG, "文件过大"},
    {EMFILE, "打开的文件过多"},
    {ENFILE, "系统中打开的文件过多"},
    {EINVAL, "不是普通文件"},
    {EBUSY, "设备或资源忙"},
    {ETXTBSY, "文本文件忙"},
};
inline constexpr char kOtherErrno[] = "错误 %d";

// The closing lines of get and put.
// The summary: its parts joined by the separator, the failures only when
// there are any, on one line: "已传输 %llu 个文件,共 %llu 字节,用时 %.1f 秒,%.1f MiB/s".
inline constexpr char kSummaryFiles[] = "已传输 %llu 个文件";  // files copied
inline constexpr char kSummaryFailures[] = "失败 %llu 个";     // entries that failed
inline constexpr char kSummaryUntried[] = "未处理 %llu 个";    // entries a stopped walk never came to, when any
inline constexpr char kSummaryBytes[] = "共 %llu 字节";        // bytes copied
inline constexpr char kSummarySeconds[] = "用时 %.1f 秒";      // seconds
inline constexpr char kSummaryRate[] = "%.1f %s";             // value, unit (KiB/s, MiB/s, GiB/s)
inline constexpr char kSummarySeparator[] = ",";
// After the failure line of a large file the link cut short, what was
// kept for the next run of the same command; the summary's count of files
// that went on from a kept part; on a terminal, the progress line's word
// for one, after its counts.
inline constexpr char kKeptPart[] = "已保留 %llu 字节,再次运行同一命令即可续传\n";  // bytes kept
inline constexpr char kSummaryContinued[] = "续传 %llu 个";  // files continued
inline constexpr char kProgressContinued[] = " 续传 %llu 起";  // the offset it went on from
inline constexpr char kSkippedFinder[] = "已跳过 %llu 个 Finder 元数据文件 (.DS_Store, ._*)\n";   // count

// The progress line: "\r<label>" then these counts.
inline constexpr char kProgressCounts[] = " %llu/%llu (%d%%)   ";  // done, total, percent
// On a terminal, after the counts (which end without their closing blanks
// there): the rate and the time left.
inline constexpr char kProgressRate[] = " %6.1f %s";  // value, unit (KiB/s, MiB/s, GiB/s)
inline constexpr char kProgressLeft[] = " 剩余 %s";  // time left: M:SS or H:MM:SS

}  // namespace msg
}  // namespace tovira
