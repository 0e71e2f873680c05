<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="zh_CN">
<context>
    <name>CommandLine</name>
    <message>
        <source>Control port (default 5170).</source>
        <translation>控制端口(默认 5170)。</translation>
    </message>
    <message>
        <source>Run an emulated keyboard with this device code inside the program.</source>
        <translation>在程序内运行一个使用此设备代码的模拟键盘。</translation>
    </message>
    <message>
        <source>Use the virtual keyboard serving this socket.</source>
        <translation>使用在此套接字上服务的虚拟键盘。</translation>
    </message>
    <message>
        <source>Play this WAV file instead of capturing the output.</source>
        <translation>播放此 WAV 文件,而不是捕获声音输出。</translation>
    </message>
    <message>
        <source>Play built-in demo music when no sound server can be reached and no --audio-file is given.</source>
        <translation>无法连接声音服务器且未指定 --audio-file 时,播放内置的演示音乐。</translation>
    </message>
    <message>
        <source>Capture through this sound server: pulse, pipewire, or auto (default: PipeWire natively when its daemon answers, PulseAudio otherwise).</source>
        <translation>通过此声音服务器捕获:pulse、pipewire 或 auto(默认:PipeWire 守护进程响应时直接使用 PipeWire,否则使用 PulseAudio)。</translation>
    </message>
    <message>
        <source>Print the version.</source>
        <translation>显示版本。</translation>
    </message>
    <message>
        <source>Print this help.</source>
        <translation>显示此帮助。</translation>
    </message>
    <message>
        <source>Korvelin: music-rhythm lighting for Tovix keyboards.</source>
        <translation>Korvelin:Tovix 键盘的音乐律动灯光。</translation>
    </message>
    <message>
        <source>A qelpc-tovix URL from the page.</source>
        <translation>来自页面的 qelpc-tovix 网址。</translation>
    </message>
    <message>
        <source>Invalid port: %1</source>
        <translation>无效的端口: %1</translation>
    </message>
    <message>
        <source>Invalid sound server: %1 (pulse, pipewire or auto)</source>
        <translation>无效的声音服务器: %1(pulse、pipewire 或 auto)</translation>
    </message>
    <message>
        <source>--virtual-keyboard and --hid-emulator exclude each other</source>
        <translation>--virtual-keyboard 与 --hid-emulator 不能同时使用</translation>
    </message>
    <message>
        <source>Let the desktop user open this keyboard&apos;s lighting (asks for an administrator&apos;s authentication through pkexec), then end. Without an interface, that of the connected keyboard&apos;s lighting; without ids, the keyboard the running Korvelin last refused.</source>
        <translation>允许桌面用户打开此键盘的灯光(通过 pkexec 请求管理员认证),然后结束。未指定接口时,使用已连接键盘的灯光接口;未指定 ID 时,使用正在运行的 Korvelin 最近拒绝的键盘。</translation>
    </message>
    <message>
        <source>Open the running Korvelin&apos;s lighting preview page in the default browser.</source>
        <translation>在默认浏览器中打开正在运行的 Korvelin 的灯光预览页面。</translation>
    </message>
    <message>
        <source>Ask the running Korvelin of this user to end, and wait (up to 10 s) until it has.</source>
        <translation>请求此用户正在运行的 Korvelin 结束,并等待其结束(最多 10 秒)。</translation>
    </message>
    <message>
        <source>Serve the OpenRGB SDK protocol on 127.0.0.1, so that OpenRGB and its clients light the keyboard: port 6742 (or [OpenRGB] Port), or --openrgb-server=PORT.</source>
        <translation>在 127.0.0.1 上提供 OpenRGB SDK 协议,让 OpenRGB 及其客户端控制键盘灯光:端口 6742(或 [OpenRGB] Port),或 --openrgb-server=PORT。</translation>
    </message>
    <message>
        <source>Invalid OpenRGB server port: %1</source>
        <translation>无效的 OpenRGB 服务端口:%1</translation>
    </message>
</context>
<context>
    <name>DesktopHooks</name>
    <message>
        <source>提示</source>
        <translation>提示</translation>
    </message>
</context>
<context>
    <name>DeviceCommands</name>
    <message>
        <source>%1 已连接设备: %2</source>
        <translation>%1 已连接设备: %2</translation>
    </message>
</context>
<context>
    <name>HidTransport</name>
    <message>
        <source>No permission to open the keyboard at %1: plug it in again, or see the README (Install) for its udev rule</source>
        <translation>无权打开位于 %1 的键盘:请重新插入,或参阅 README(Install)中的 udev 规则</translation>
    </message>
    <message>
        <source>, interface %1</source>
        <translation>,接口 %1</translation>
    </message>
    <message>
        <source>No permission to open the keyboard %1 at %2: choose &quot;Allow keyboard access&quot; in Korvelin&apos;s tray menu, or run: korvelin --allow-keyboard %3</source>
        <translation>无权打开位于 %2 的键盘 %1:请在 Korvelin 的托盘菜单中选择&quot;允许访问键盘&quot;,或运行: korvelin --allow-keyboard %3</translation>
    </message>
</context>
<context>
    <name>KeyboardAccess</name>
    <message>
        <source>Keyboard access was not allowed: %1</source>
        <translation>未允许访问键盘: %1</translation>
    </message>
    <message>
        <source>--allow-keyboard takes VID:PID[:INTERFACE] in hexadecimal, for example 1a2c:9d3e:01</source>
        <translation>--allow-keyboard 需要十六进制的 VID:PID[:INTERFACE],例如 1a2c:9d3e:01</translation>
    </message>
    <message>
        <source>No keyboard %1 is connected and no interface was given: a line for every interface would open its typing interface too, so none is written. Once the keyboard is plugged in, run: korvelin --allow-keyboard %1</source>
        <translation>未连接键盘 %1,也未指定接口:为每个接口都写一行规则会连打字接口一起开放,因此没有写入任何规则。插入键盘后请运行: korvelin --allow-keyboard %1</translation>
    </message>
    <message>
        <source>Keyboard access was not allowed: the authentication was dismissed</source>
        <translation>未允许访问键盘: 认证已被取消</translation>
    </message>
    <message>
        <source>Keyboard access was not allowed: not authorised</source>
        <translation>未允许访问键盘: 未获授权</translation>
    </message>
    <message>
        <source>exit code %1</source>
        <translation>退出码 %1</translation>
    </message>
    <message>
        <source>Keyboard %1:%2: its lighting is on interface %3.</source>
        <translation>键盘 %1:%2: 其灯光位于接口 %3。</translation>
    </message>
    <message>
        <source>pkexec is not installed; as root run: %1</source>
        <translation>未安装 pkexec;请以 root 身份运行: %1</translation>
    </message>
    <message>
        <source>%1 cannot be started: %2</source>
        <translation>无法启动 %1: %2</translation>
    </message>
    <message>
        <source>%1 ended abnormally</source>
        <translation>%1 异常结束</translation>
    </message>
    <message>
        <source>Keyboard access was not allowed: the helper ended abnormally</source>
        <translation>未允许访问键盘: 辅助程序异常结束</translation>
    </message>
    <message>
        <source>Keyboard access was not allowed: %1 cannot be started (is pkexec installed?)</source>
        <translation>未允许访问键盘: 无法启动 %1(是否已安装 pkexec?)</translation>
    </message>
</context>
<context>
    <name>OriginPrompt</name>
    <message>
        <source>The web page from
%1
wants to control your keyboard through Korvelin.
Allow it?</source>
        <translation>来自
%1
的网页想通过 Korvelin 控制您的键盘。
是否允许?</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>允许</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>拒绝</translation>
    </message>
</context>
<context>
    <name>PortReclaim</name>
    <message>
        <source> 插件启动成功 端口:%1建立失败! 被其他应用占用,无法启动</source>
        <translation> 插件启动成功 端口:%1建立失败! 被其他应用占用,无法启动</translation>
    </message>
</context>
<context>
    <name>PreviewPage</name>
    <message>
        <source>nothing listens on 127.0.0.1:%1 (%2): start Korvelin first, it serves the page at %3</source>
        <translation>127.0.0.1:%1 上没有程序在监听(%2):请先启动 Korvelin,它在 %3 提供页面</translation>
    </message>
    <message>
        <source>no browser could be started; open %1 in a browser</source>
        <translation>无法启动浏览器;请在浏览器中打开 %1</translation>
    </message>
</context>
<context>
    <name>QDownFileDialog</name>
    <message>
        <source>完成</source>
        <translation>完成</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>完成后开始\安装</source>
        <translation>完成后开始\安装</translation>
    </message>
    <message>
        <source>下载异常: </source>
        <translation>下载异常: </translation>
    </message>
</context>
<context>
    <name>QProcessWorkThread</name>
    <message>
        <source>更新失败: </source>
        <translation>更新失败: </translation>
    </message>
</context>
<context>
    <name>Startup</name>
    <message>
        <source>Try &apos;korvelin --help&apos;.</source>
        <translation>请尝试 &apos;korvelin --help&apos;。</translation>
    </message>
    <message>
        <source>进程 %1.exe 已运行 不支持多开进程</source>
        <translation>进程 %1.exe 已运行 不支持多开进程</translation>
    </message>
    <message>
        <source>(another Korvelin runs for this user: stop it with korvelin --quit, Ctrl-C or the page&apos;s &quot;quit&quot; first)</source>
        <translation>(another Korvelin runs for this user: stop it with korvelin --quit, Ctrl-C or the page&apos;s &quot;quit&quot; first)</translation>
    </message>
</context>
<context>
    <name>TrayIcon</name>
    <message>
        <source>关闭</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Allow keyboard access (%1)…</source>
        <translation>允许访问键盘 (%1)…</translation>
    </message>
</context>
<context>
    <name>UpdateOffer</name>
    <message>
        <source> 发现新的版本: v</source>
        <translation> 发现新的版本: v</translation>
    </message>
    <message>
        <source>请使用系统的软件包管理器安装更新</source>
        <translation>请使用系统的软件包管理器安装更新</translation>
    </message>
</context>
<context>
    <name>WebSocketServer</name>
    <message>
        <source> 插件启动成功 服务端口:%1 已打开</source>
        <translation> 插件启动成功 服务端口:%1 已打开</translation>
    </message>
    <message>
        <source> 启动端口:%1建立失败! 被其他应用占用,无法启动</source>
        <translation> 启动端口:%1建立失败! 被其他应用占用,无法启动</translation>
    </message>
</context>
</TS>
