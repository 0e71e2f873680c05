<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>CommandLine</name>
    <message>
        <source>Control port (default 5170).</source>
        <translation>Control port (default 5170).</translation>
    </message>
    <message>
        <source>Run an emulated keyboard with this device code inside the program.</source>
        <translation>Run an emulated keyboard with this device code inside the program.</translation>
    </message>
    <message>
        <source>Use the virtual keyboard serving this socket.</source>
        <translation>Use the virtual keyboard serving this socket.</translation>
    </message>
    <message>
        <source>Play this WAV file instead of capturing the output.</source>
        <translation>Play this WAV file instead of capturing the output.</translation>
    </message>
    <message>
        <source>Play built-in demo music when no sound server can be reached and no --audio-file is given.</source>
        <translation>Play built-in demo music when no sound server can be reached and no --audio-file is given.</translation>
    </message>
    <message>
        <source>Capture through this sound server: pulse, pipewire, or auto (default: PipeWire natively when its daemon answers, PulseAudio otherwise).</source>
        <translation>Capture through this sound server: pulse, pipewire, or auto (default: PipeWire natively when its daemon answers, PulseAudio otherwise).</translation>
    </message>
    <message>
        <source>Print the version.</source>
        <translation>Print the version.</translation>
    </message>
    <message>
        <source>Print this help.</source>
        <translation>Print this help.</translation>
    </message>
    <message>
        <source>Korvelin: music-rhythm lighting for Tovix keyboards.</source>
        <translation>Korvelin: music-rhythm lighting for Tovix keyboards.</translation>
    </message>
    <message>
        <source>A qelpc-tovix URL from the page.</source>
        <translation>A qelpc-tovix URL from the page.</translation>
    </message>
    <message>
        <source>Invalid port: %1</source>
        <translation>Invalid port: %1</translation>
    </message>
    <message>
        <source>Invalid sound server: %1 (pulse, pipewire or auto)</source>
        <translation>Invalid sound server: %1 (pulse, pipewire or auto)</translation>
    </message>
    <message>
        <source>--virtual-keyboard and --hid-emulator exclude each other</source>
        <translation>--virtual-keyboard and --hid-emulator exclude each other</translation>
    </message>
    <message>
        <source>Let the desktop user open this keyboard&apos;s lighting (asks for an administrator&apos;s authentication through pkexec), then end. Without an interface, that of the connected keyboard&apos;s lighting; without ids, the keyboard the running Korvelin last refused.</source>
        <translation>Let the desktop user open this keyboard&apos;s lighting (asks for an administrator&apos;s authentication through pkexec), then end. Without an interface, that of the connected keyboard&apos;s lighting; without ids, the keyboard the running Korvelin last refused.</translation>
    </message>
    <message>
        <source>Open the running Korvelin&apos;s lighting preview page in the default browser.</source>
        <translation>Open the running Korvelin&apos;s lighting preview page in the default browser.</translation>
    </message>
    <message>
        <source>Ask the running Korvelin of this user to end, and wait (up to 10 s) until it has.</source>
        <translation>Ask the running Korvelin of this user to end, and wait (up to 10 s) until it has.</translation>
    </message>
    <message>
        <source>Serve the OpenRGB SDK protocol on 127.0.0.1, so that OpenRGB and its clients light the keyboard: port 6742 (or [OpenRGB] Port), or --openrgb-server=PORT.</source>
        <translation>Serve the OpenRGB SDK protocol on 127.0.0.1, so that OpenRGB and its clients light the keyboard: port 6742 (or [OpenRGB] Port), or --openrgb-server=PORT.</translation>
    </message>
    <message>
        <source>Invalid OpenRGB server port: %1</source>
        <translation>Invalid OpenRGB server port: %1</translation>
    </message>
</context>
<context>
    <name>DesktopHooks</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
</context>
<context>
    <name>DeviceCommands</name>
    <message>
        <source>%1 已连接设备: %2</source>
        <translation>%1, connected keyboard: %2</translation>
    </message>
</context>
<context>
    <name>HidTransport</name>
    <message>
        <source>No permission to open the keyboard at %1: plug it in again, or see the README (Install) for its udev rule</source>
        <translation>No permission to open the keyboard at %1: plug it in again, or see the README (Install) for its udev rule</translation>
    </message>
    <message>
        <source>, interface %1</source>
        <translation>, interface %1</translation>
    </message>
    <message>
        <source>No permission to open the keyboard %1 at %2: choose &quot;Allow keyboard access&quot; in Korvelin&apos;s tray menu, or run: korvelin --allow-keyboard %3</source>
        <translation>No permission to open the keyboard %1 at %2: choose &quot;Allow keyboard access&quot; in Korvelin&apos;s tray menu, or run: korvelin --allow-keyboard %3</translation>
    </message>
</context>
<context>
    <name>KeyboardAccess</name>
    <message>
        <source>Keyboard access was not allowed: %1</source>
        <translation>Keyboard access was not allowed: %1</translation>
    </message>
    <message>
        <source>--allow-keyboard takes VID:PID[:INTERFACE] in hexadecimal, for example 1a2c:9d3e:01</source>
        <translation>--allow-keyboard takes VID:PID[:INTERFACE] in hexadecimal, for example 1a2c:9d3e:01</translation>
    </message>
    <message>
        <source>No keyboard %1 is connected and no interface was given: a line for every interface would open its typing interface too, so none is written. Once the keyboard is plugged in, run: korvelin --allow-keyboard %1</source>
        <translation>No keyboard %1 is connected and no interface was given: a line for every interface would open its typing interface too, so none is written. Once the keyboard is plugged in, run: korvelin --allow-keyboard %1</translation>
    </message>
    <message>
        <source>Keyboard access was not allowed: the authentication was dismissed</source>
        <translation>Keyboard access was not allowed: the authentication was dismissed</translation>
    </message>
    <message>
        <source>Keyboard access was not allowed: not authorised</source>
        <translation>Keyboard access was not allowed: not authorised</translation>
    </message>
    <message>
        <source>exit code %1</source>
        <translation>exit code %1</translation>
    </message>
    <message>
        <source>Keyboard %1:%2: its lighting is on interface %3.</source>
        <translation>Keyboard %1:%2: its lighting is on interface %3.</translation>
    </message>
    <message>
        <source>pkexec is not installed; as root run: %1</source>
        <translation>pkexec is not installed; as root run: %1</translation>
    </message>
    <message>
        <source>%1 cannot be started: %2</source>
        <translation>%1 cannot be started: %2</translation>
    </message>
    <message>
        <source>%1 ended abnormally</source>
        <translation>%1 ended abnormally</translation>
    </message>
    <message>
        <source>Keyboard access was not allowed: the helper ended abnormally</source>
        <translation>Keyboard access was not allowed: the helper ended abnormally</translation>
    </message>
    <message>
        <source>Keyboard access was not allowed: %1 cannot be started (is pkexec installed?)</source>
        <translation>Keyboard access was not allowed: %1 cannot be started (is pkexec installed?)</translation>
    </message>
</context>
<context>
    <name>OriginPrompt</name>
    <message>
        <source>The web page from
%1
wants to control your keyboard through Korvelin.
Allow it?</source>
        <translation>The web page from
%1
wants to control your keyboard through Korvelin.
Allow it?</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>Allow</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>Deny</translation>
    </message>
</context>
<context>
    <name>PortReclaim</name>
    <message>
        <source> 插件启动成功 端口:%1建立失败! 被其他应用占用,无法启动</source>
        <translation>Korvelin started, but port %1 cannot be opened: another program holds it. Korvelin ends.</translation>
    </message>
</context>
<context>
    <name>PreviewPage</name>
    <message>
        <source>nothing listens on 127.0.0.1:%1 (%2): start Korvelin first, it serves the page at %3</source>
        <translation>nothing listens on 127.0.0.1:%1 (%2): start Korvelin first, it serves the page at %3</translation>
    </message>
    <message>
        <source>no browser could be started; open %1 in a browser</source>
        <translation>no browser could be started; open %1 in a browser</translation>
    </message>
</context>
<context>
    <name>QDownFileDialog</name>
    <message>
        <source>完成</source>
        <translation>Done</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>完成后开始\安装</source>
        <translation>Downloaded: Done starts the installation</translation>
    </message>
    <message>
        <source>下载异常: </source>
        <translation>Download failed: </translation>
    </message>
</context>
<context>
    <name>QProcessWorkThread</name>
    <message>
        <source>更新失败: </source>
        <translation>Update failed: </translation>
    </message>
</context>
<context>
    <name>Startup</name>
    <message>
        <source>Try &apos;korvelin --help&apos;.</source>
        <translation>Try &apos;korvelin --help&apos;.</translation>
    </message>
    <message>
        <source>进程 %1.exe 已运行 不支持多开进程</source>
        <translation>%1 is already running: only one copy can run at a time</translation>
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
        <translation>Quit</translation>
    </message>
    <message>
        <source>Allow keyboard access (%1)…</source>
        <translation>Allow keyboard access (%1)…</translation>
    </message>
</context>
<context>
    <name>UpdateOffer</name>
    <message>
        <source> 发现新的版本: v</source>
        <translation> has found a new version: v</translation>
    </message>
    <message>
        <source>请使用系统的软件包管理器安装更新</source>
        <translation>Please install the update with the system&apos;s package manager</translation>
    </message>
</context>
<context>
    <name>WebSocketServer</name>
    <message>
        <source> 插件启动成功 服务端口:%1 已打开</source>
        <translation>Korvelin started: control port %1 is open</translation>
    </message>
    <message>
        <source> 启动端口:%1建立失败! 被其他应用占用,无法启动</source>
        <translation>Port %1 cannot be opened: another program holds it. Korvelin ends.</translation>
    </message>
</context>
</TS>
