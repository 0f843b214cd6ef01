# The rule of a header made by protosift, for GNU Make 4.2 or later.
#
#   include /usr/share/ProtoSift/protosift.mk
#   $(call protosift_header,HEADER,SOURCES[,SWITCHES])
#
# makes HEADER from the marker lines of SOURCES, names as make knows them
# (found through VPATH when they are not in the directory make runs in).
# List HEADER among the prerequisites of what includes it. The tool runs
# again when a source, the list of sources, SWITCHES or the tool changes,
# and when HEADER is gone; HEADER is replaced only when its bytes change,
# so a source touched without a new marker line recompiles nothing. A run
# that fails fails the recipe, says why, and leaves HEADER as it was; a good
# run prints nothing but its command line.
#
# PROTOSIFT is the tool (protosift on PATH by default); PROTOSIFT_FLAGS the
# switches of every header (-q --lf: no time stamp, LF line ends, so that
# the bytes depend on the sources alone); SWITCHES those of this header,
# such as --guard=NAME or --c89. Beside HEADER the rule keeps HEADER.stamp
# (when the tool last ran), HEADER.args (the tool, switches and sources of
# the last run), HEADER.files (the names handed to the tool) and HEADER.d (what
# it read). The macro defines no default goal, and sets .DELETE_ON_ERROR.
# Names with blanks cannot be make prerequisites, and so none here either.

PROTOSIFT ?= protosift
PROTOSIFT_FLAGS ?= -q --lf

protosift_header = $(eval $(call _protosift_rule,$(strip $1),$(strip $2),$(strip $3)))

_protosift_empty :=
_protosift_space := $(_protosift_empty) $(_protosift_empty)
define _protosift_nl


endef

# The tool, its switches and the sources are recorded only when they
# change, so that the record's time says when they last did: a source taken
# off the list makes the header again. The tool, when it names a file, is a
# prerequisite too.
define _protosift_rule
_protosift_goal := $$(.DEFAULT_GOAL)
$$(if $$(wildcard $$(dir $1).),,$$(shell mkdir -p $$(dir $1)))
_protosift_args := $$(PROTOSIFT) $$(PROTOSIFT_FLAGS) $3 -- $2
ifneq ($$(file <$1.args),$$(_protosift_args))
$$(file >$1.args,$$(_protosift_args))
endif
$1: $1.stamp ;
$1.stamp: $2 $1.args $$(wildcard $$(PROTOSIFT)) $$(if $$(wildcard $1),,_protosift_force)
	$$(file >$1.files,$$(subst $$(_protosift_space),$$(_protosift_nl),$$(filter-out $1.args $$(wildcard $$(PROTOSIFT)) _protosift_force,$$(wordlist 1,$$(words $2),$$^))))
	$$(PROTOSIFT) --silent $$(PROTOSIFT_FLAGS) $3 --compare --depfile=$1.d -f$1 --files-from=$1.files
	@touch $$@
$$(call _protosift_deps,$1)
.DEFAULT_GOAL := $$(_protosift_goal)
endef

# The depfile names HEADER as its target; what it lists is what the stamp
# depends on. Those come after SOURCES among the stamp's prerequisites, so
# that the tool is handed SOURCES alone, as VPATH found them.
_protosift_deps = $(if $(wildcard $1.d),$(eval $(subst $(_protosift_nl)$1:,$(_protosift_nl)$1.stamp:,$(_protosift_nl)$(file <$1.d))))

_protosift_goal := $(.DEFAULT_GOAL)
.DELETE_ON_ERROR:
.PHONY: _protosift_force
_protosift_force:
.DEFAULT_GOAL := $(_protosift_goal)
