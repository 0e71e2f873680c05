/* exported init */
// Only for Korvelin's tests: the shell answers org.gnome.Shell.Eval in unsafe mode alone, and
// the tests read its notification list and top bar, and press its buttons, through it.
function init() {
    return {
        enable() {
            global.context.unsafe_mode = true;
        },
        disable() {
            global.context.unsafe_mode = false;
        },
    };
}
