"""Stand-ins for the outside programs the daemon starts, put first on its
PATH, so that nothing a benchmark, the soak or a test rig runs is real: no
browser opens, no window is reloaded and no board reboots."""
import os

# The camera page's browser (either name a setting may give), its window
# tool, the reboot through sudo, the page's start as another user, and the
# end of the browser before it starts again.
PROGRAMS = ("sudo", "su", "pkill", "xdotool", "chromium-browser", "chromium")


def write_stand_ins(folder, bodies=None):
    """folder/bin, holding one shell script a program: each exits 0 and does
    nothing else unless bodies (program -> script body) says otherwise.
    Returns the new folder's path."""
    bodies = bodies or {}
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    for name in PROGRAMS:
        path = os.path.join(bin_dir, name)
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + bodies.get(name, "exit 0\n"))
        os.chmod(path, 0o755)
    return bin_dir
