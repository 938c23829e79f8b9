"""A "version.dll" planted where the patch runs from never runs inside it.

The patch runs with administrator rights from a download folder, and in
the uninstall stage from a temporary copy in a temp folder: any user who
may write there could leave a library of their own beside it. Windows looks
for a library that is not one of its known ones in the program's own folder
first; Wine does the same for a library it is told to take "native, then
builtin" (WINEDLLOVERRIDES=version=n,b). The planted library's DllMain
leaves a marker file beside it in every process that loads it."""

from harness.kestova import PATCH_FOLDER
from harness.scenario import scenario
from harness.swap import TEMPORARY_COPY, helper

from scenarios.whole_swap import remove_new_title, swap

PLANTED = "version.dll"
MARKER = "version-dll-loaded.txt"


def plant_version_dll(t, folder):
    t.machine.copy_file(helper(t.tools, PLANTED), folder + "\\" + PLANTED)


def prefer_planted_libraries(t):
    """Wine takes version.dll from the program's folder first, as Windows
    does for a library that is not one of its known ones."""
    overrides = t.machine.env.get("WINEDLLOVERRIDES", "")
    t.machine.env["WINEDLLOVERRIDES"] = (overrides + ";" if overrides else "") + "version=n,b"


def expect_not_loaded(t, folder, stage):
    marker = folder + "\\" + MARKER
    if t.machine.exists(marker):
        loaded_by = t.machine.read_file(marker).decode("cp1252", errors="replace").splitlines()
        t.expect(False, "%s: the version.dll planted in %s ran in %s" % (stage, folder, ", ".join(loaded_by)))


@scenario
def a_planted_version_dll_runs_in_neither_stage(t):
    """version.dll beside the patch and beside its temporary copy: loaded in neither stage, both end whole"""
    prefer_planted_libraries(t)
    plant_version_dll(t, PATCH_FOLDER)
    temporary_folder = TEMPORARY_COPY.rsplit("\\", 1)[0]
    plant_version_dll(t, temporary_folder)

    before = swap(t, "Kestova 2")
    expect_not_loaded(t, PATCH_FOLDER, "the install stage")
    if before is None:
        return
    remove_new_title(t, "Kestova 2", before)
    expect_not_loaded(t, temporary_folder, "the uninstall stage")
