#!/usr/bin/env bash
# server_screenshots IMAGES BIN: screenshots of the real RyxServer under Xvfb into IMAGES, each
# window with its title bar (openbox): the main window with the events of a real build
# (RyxClient --console against it), then each page of the preferences sheet, then the tray
# icon's menu. Sourced by scripts/screenshots; needs xvfb, openbox, trayer, xdotool and
# imagemagick (setup).

server_screenshots() (
    set -euo pipefail
    local images="$1" bin="$2"
    local work xvfb_pid="" wm_pid="" server_pid="" tray_pid=""
    work="$(mktemp -d "${TMPDIR:-/tmp}/ryx-shots.XXXXXX")"
    finish() {
        local pid
        for pid in "$server_pid" "$tray_pid" "$wm_pid" "$xvfb_pid"; do
            if [ -n "$pid" ]; then
                kill -TERM "$pid" 2>/dev/null || true
                wait "$pid" 2>/dev/null || true
            fi
        done
        rm -rf "$work"
    }
    trap finish EXIT
    export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    unset QT_QPA_PLATFORM

    # Xvfb picks a free display and names it on descriptor 3.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || { echo "screenshots: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; return 1; }
    export DISPLAY=":$(head -n1 "$work/display")"
    openbox > "$work/openbox.log" 2>&1 &
    wm_pid=$!
    for _ in $(seq 1 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window ||
        { echo "screenshots: openbox did not start" >&2; cat "$work/openbox.log" >&2; return 1; }

    local srv="$work/server" cli="$work/client" port
    mkdir -p "$srv/vss" "$srv/db/data/Hello" "$srv/db/data/Tools" "$srv/work/hello" "$srv/work/tools" "$cli"
    cp "$bin/RyxServer" "$srv/"
    cp "$bin/sourcesafe/ss" "$srv/vss/"
    cp "$bin/RyxClient" "$cli/"
    printf '#include <stdio.h>\nint main(void) { puts("Hello from a RYX build"); return 0; }\n' \
        > "$srv/db/data/Hello/hello.c"
    echo "demo:demo" > "$srv/db/users.txt"
    cat > "$srv/registry.ini" <<INI
[Software\\Microsoft\\SourceSafe]
SCCServerPath=$srv/vss/ssscc.ini
[Software\\Microsoft\\SourceSafe\\Databases]
Sample=$srv/db
INI
    # A port nothing listens on, below the range handed out to outgoing connections.
    for _ in $(seq 1 50); do
        port=$((20000 + RANDOM % 12000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    cat > "$srv/RyxServer.ini" <<INI
[Server]
Port=$port
WriteLog=1
MinToTray=0
VssLogin=demo
VssPassword=demo
ClientBuild=10
ClientUrl=https://builds.example.com/ryx/
[Projects]
Id 1=100
Name 1=Hello
VssName 1=Hello
VssDb 1=Sample
OutPath 1=$srv/work/hello
CompileCmd 1=cc -o hello hello.c
Compiled 1=$srv/work/hello/hello
PostProcessCmd 1=cp <<FILE>> $srv/work/hello.deployed
Id 2=200
Name 2=Tools
VssName 2=Tools
VssDb 2=Sample
OutPath 2=$srv/work/tools
CompileCmd 2=make all
Compiled 2=$srv/work/tools/tools
[Users]
Id 1=100
Login 1=demo
Password 1=demo
Name 1=Demo User
Id 2=200
Login 2=anna
Password 2=secret
Name 2=Anna Smith
[Rights]
100-100=1
100-200=1
200-100=1
INI
    cat > "$cli/RyxClient.ini" <<INI
[Client]
Server=127.0.0.1
Port=$port
UserLogin=demo
UserPassword=demo
MainProject=Hello
INI

    "$srv/RyxServer" > "$work/server.out" 2>&1 &
    server_pid=$!
    local main=""
    for _ in $(seq 1 100); do
        main="$(xdotool search --name '^Ryx Server$' 2>/dev/null | head -n1)" && [ -n "$main" ] && break
        sleep 0.1
    done
    [ -n "$main" ] || { echo "screenshots: no server window" >&2; cat "$work/server.out" >&2; return 1; }
    # It starts minimised: open it, wide and tall enough for a build's lines uncut.
    xdotool windowactivate --sync "$main"
    xdotool windowsize --sync "$main" 1000 400
    xdotool windowmove --sync "$main" 0 0
    for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

    # A real build, so the list shows what a build logs.
    "$cli/RyxClient" --console -A > "$work/client.out" 2>&1 || { cat "$work/client.out" >&2; return 1; }
    sleep 0.5 # the last lines reach the list on the server's next turn of its event loop

    mkdir -p "$images"
    xdotool mousemove --window "$main" 400 120
    sleep 0.3
    import -window "$main" -frame "$images/server-main.png"

    # Preferences from the toolbar's first button; then the pages, chosen with the keyboard.
    xdotool mousemove --window "$main" 18 36 click 1
    local sheet=""
    for _ in $(seq 1 100); do
        sheet="$(xdotool search --name '^RYX Server Configuration$' 2>/dev/null | head -n1)" && [ -n "$sheet" ] && break
        sleep 0.1
    done
    [ -n "$sheet" ] || { echo "screenshots: the preferences sheet did not open" >&2; return 1; }
    xdotool windowactivate --sync "$sheet"
    xdotool mousemove --window "$sheet" 50 200
    sleep 0.3
    import -window "$sheet" -frame "$images/server-prefs-common.png"
    # Projects, with the first project chosen in its list; then Users, with the first user.
    xdotool key Down
    sleep 0.3
    xdotool mousemove --window "$sheet" 160 63 click 1
    sleep 0.3
    # Its Get, whose outcome shows under the form.
    xdotool mousemove --window "$sheet" 804 135 click 1
    sleep 1
    xdotool mousemove --window "$sheet" 50 200
    sleep 0.3
    import -window "$sheet" -frame "$images/server-prefs-projects.png"
    xdotool mousemove --window "$sheet" 40 47 click 1
    sleep 0.3
    xdotool mousemove --window "$sheet" 160 63 click 1
    sleep 0.3
    import -window "$sheet" -frame "$images/server-prefs-users.png"
    # Server: every other key of [Server], with its limits and help.
    xdotool mousemove --window "$sheet" 40 64 click 1
    sleep 0.3
    xdotool mousemove --window "$sheet" 50 300
    sleep 0.3
    import -window "$sheet" -frame "$images/server-prefs-server.png"
    xdotool key Escape

    # Once more with MinToTray=1 and a notification area (trayer): the icon and its menu.
    kill -TERM "$server_pid"
    wait "$server_pid" || true
    server_pid=""
    trayer --edge top --align right --widthtype pixel --width 120 --height 24 > "$work/trayer.log" 2>&1 &
    tray_pid=$!
    for _ in $(seq 1 100); do xwininfo -root -tree | grep -q '"panel": ("panel" "trayer")' && break; sleep 0.1; done
    sed -i 's/^MinToTray=0$/MinToTray=1/' "$srv/RyxServer.ini"
    "$srv/RyxServer" > "$work/server.out" 2>&1 &
    server_pid=$!
    local icon=""
    for _ in $(seq 1 100); do
        # The icon's line: '0x... "RyxServer": ("RyxServer" "RyxServer")  22x22+0+0  +1001+1'
        icon="$(xwininfo -root -tree | grep -v '"Ryx Server"' | grep '("RyxServer" "RyxServer")' |
            sed -n 's/.*[0-9]x[0-9]*+-\{0,1\}[0-9]*+-\{0,1\}[0-9]*  *+\(-\{0,1\}[0-9]*\)+\(-\{0,1\}[0-9]*\).*/\1 \2/p' | head -n1 || true)"
        if [ -n "$icon" ]; then break; fi
        sleep 0.1
    done
    [ -n "$icon" ] || { echo "screenshots: no tray icon" >&2; return 1; }
    set -- $icon
    xdotool mousemove $(($1 + 11)) $(($2 + 11)) click 3
    sleep 0.5
    import -window root -crop 300x130+980+0 +repage "$images/server-tray.png"
    xdotool key Escape
    echo "screenshots: server windows in $images"
)
