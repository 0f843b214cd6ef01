#!/usr/bin/perl
# Builds the bench's real tree from a source tree, deterministically:
#   OUT/t/...       every regular .c file of SRC (any case of the suffix; no
#                   symbolic links, no names that begin with a dot, as the
#                   tool's search passes those over), in the same place, with
#                   every 50th line made a marker line by ";*" put before it;
#                   of names that differ only in case (xt_DSCP.c, xt_dscp.c)
#                   only the first in byte order, since the tool, as on DOS,
#                   takes either for both
#   OUT/patterns    one pattern DIR/*.c a line for each directory that holds
#                   one, in byte order: the tool's @FILE
#   OUT/names       every file, in the order the patterns give them
# Usage: tree.pl SRC OUT
use strict;
use warnings;
use File::Find;
use File::Path qw(make_path remove_tree);

my ($src, $out) = @ARGV;
die "usage: tree.pl SRC OUT\n" unless defined $out;
$src =~ s{/+\z}{};

my %dirs;  # directory (relative, "." for the top) => [files]
find({
    no_chdir => 1,
    preprocess => sub { grep { !/\A\./ } @_ },
    wanted => sub {
        return unless -f $_ && !-l $_ && /\.c\z/i;
        my $rel = substr($File::Find::name, length($src) + 1);
        my ($dir, $file) = $rel =~ m{\A(?:(.*)/)?([^/]+)\z};
        push @{ $dirs{ $dir // '.' } }, $file;
    },
}, $src);

remove_tree("$out/t");
make_path($out);
my ($files, $bytes, $marks) = (0, 0, 0);
open(my $patterns, '>', "$out/patterns") or die "$out/patterns: $!\n";
open(my $names, '>', "$out/names") or die "$out/names: $!\n";
for my $dir (sort keys %dirs) {
    make_path("$out/t/$dir");
    print $patterns $dir eq '.' ? "*.c\n" : "$dir/*.c\n";
    my %seen;
    for my $file (grep { !$seen{ lc $_ }++ } sort @{ $dirs{$dir} }) {
        my $rel = $dir eq '.' ? $file : "$dir/$file";
        open(my $in, '<:raw', "$src/$rel") or die "$src/$rel: $!\n";
        open(my $o, '>:raw', "$out/t/$rel") or die "$out/t/$rel: $!\n";
        while (my $line = <$in>) {
            if ($. % 50 == 0) {
                print $o ';*';
                $bytes += 2;
                ++$marks;
            }
            print $o $line;
            $bytes += length $line;
        }
        close $o or die "$out/t/$rel: $!\n";
        print $names "$rel\n";
        ++$files;
    }
}
close $patterns or die "$out/patterns: $!\n";
close $names or die "$out/names: $!\n";
printf "tree: %d files in %d directories, %d bytes, %d marker lines\n", $files, scalar(keys %dirs), $bytes, $marks;
