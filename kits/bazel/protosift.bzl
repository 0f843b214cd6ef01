"""A header made by protosift from the marker lines of declared sources.

    load("@protosift//:share/ProtoSift/bazel/protosift.bzl", "protosift_header")

    protosift_header(
        name = "shapes_h",
        srcs = ["src/area.c", "src/perimeter.c"],
        out = "shapes.h",
        guard = "SHAPES_H",
    )

The header goes among the hdrs of a cc_library. The tool reads the
declared sources alone, each by its name as Bazel gives it (after -- or, for
a long list, in a file given with --files-from), so that a run reads only
what the action declares, sandboxed or not: nothing is searched, and no
undeclared file can reach the header or the cache. It runs with -q, --lf
and --silent: the header's bytes depend on the sources alone, so a source
whose marker lines did not change gives the same header, and what includes
it is not compiled again. The tool is the label in `tool`, by default the
file bin/protosift of the repository @protosift (a new_local_repository of
the installation prefix, which holds this file too).
"""

# Custom commands on Windows go through cmd.exe, which takes 8,191
# characters; longer lists go in a file.
_MAX_NAMES = 4096

def _protosift_header_impl(ctx):
    out = ctx.outputs.out
    args = ctx.actions.args()
    args.add_all(["--silent", "-q", "--lf"])
    if ctx.attr.guard:
        args.add("--guard=" + ctx.attr.guard)
    if ctx.attr.c89:
        args.add("--c89")
    args.add("-f" + out.path)
    inputs = list(ctx.files.srcs)
    length = 0
    for f in ctx.files.srcs:
        length += len(f.path) + 1
    if length > _MAX_NAMES:
        names = ctx.actions.declare_file(ctx.label.name + ".sources")
        ctx.actions.write(names, "".join([f.path + "\n" for f in ctx.files.srcs]))
        args.add("--files-from=" + names.path)
        inputs.append(names)
    else:
        args.add("--")
        args.add_all(ctx.files.srcs)
    ctx.actions.run(
        executable = ctx.executable.tool,
        arguments = [args],
        inputs = inputs,
        outputs = [out],
        mnemonic = "ProtoSift",
        progress_message = "Generating %s" % out.short_path,
    )
    return [DefaultInfo(files = depset([out]))]

protosift_header = rule(
    implementation = _protosift_header_impl,
    doc = "A C header of the prototypes on the marker lines of srcs.",
    attrs = {
        "srcs": attr.label_list(allow_files = True, mandatory = True, doc = "The sources, read in this order."),
        "out": attr.output(mandatory = True, doc = "The header."),
        "guard": attr.string(doc = "The include guard, a C identifier; by default the tool's own."),
        "c89": attr.bool(doc = "The frame's comments as /* */, for -std=c89 -pedantic."),
        "tool": attr.label(
            default = Label("@protosift//:bin/protosift"),
            executable = True,
            allow_single_file = True,
            cfg = "exec",
            doc = "The protosift program.",
        ),
    },
)
