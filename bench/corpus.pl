#!/usr/bin/perl
# Builds the benchmark corpus from a tree of C headers, deterministically:
#   OUT/1x/d0..d7   every header once, flattened to a unique name, dealt round
#                   robin into eight directories; a marker line (";*" and the
#                   declaration, in a comment block) before each one-line
#                   function declaration; one file in four with CR LF line
#                   ends; one in fifty cut by a Ctrl-Z with a marker behind it
#   OUT/4x/d0..d7   four hard-linked copies of every file of 1x (c0_ .. c3_)
#   OUT/sub/d0..d7  the first 125 files of each directory of 1x, hard-linked
#   OUT/s20/d0..d1  two small trees, files of 1x hard-linked: 20 files of
#   OUT/s300/d0..d3 about 200 KB, and 300 files of about 3 MB, picked across
#                   the whole of 1x so that they hold its mix of sizes, CR LF
#                   and Ctrl-Z
# Usage: corpus.pl SRC-ROOT OUT
use strict;
use warnings;
use File::Find;
use File::Path qw(make_path remove_tree);

my ($src, $out) = @ARGV;
die "usage: corpus.pl SRC-ROOT OUT\n" unless defined $out;

my @files;
find({ no_chdir => 1, wanted => sub { push @files, $_ if -f $_ && !-l $_ && /\.h\z/ } }, $src);
@files = sort @files;

my $decl = qr/^[A-Za-z_][^;{}#\n]*\([^;{}\n]*\)[^;{}\n]*;[ \t]*$/;

my @small = ([s20 => 20, 200_000, 2], [s300 => 300, 3_000_000, 4]);  # name, files, bytes, directories
remove_tree("$out/1x", "$out/4x", "$out/sub", map { "$out/$_->[0]" } @small);
make_path(map { ("$out/1x/d$_", "$out/4x/d$_", "$out/sub/d$_") } 0 .. 7);

my (%taken, @perdir, @all, $bytes, $markers);
for my $i (0 .. $#files) {
    (my $name = substr($files[$i], length($src) + 1)) =~ s{/}{_}g;
    # Names must stay unique without regard to case, as the tool sees them.
    my $n = 2;
    (my $base = $name) =~ s/\.h\z//;
    $name = $base . '_' . $n++ . '.h' while $taken{uc $name};
    $taken{uc $name} = 1;

    my $d = $i % 8;
    my $crlf = int($i / 8) % 4 == 1;
    my $ctrlz = int($i / 8) % 50 == 7;
    open(my $in, '<:raw', $files[$i]) or die "$files[$i]: $!\n";
    my $text = '';
    while (my $line = <$in>) {
        (my $body = $line) =~ s/\n\z//;
        if ($body =~ $decl && $body !~ /^typedef\b/) {
            $text .= "/*\n;*$body\n */\n";
            ++$markers;
        }
        $text .= $line;
    }
    close $in;
    $text .= "\x1a;*int behind_the_end(void);\n" if $ctrlz;
    $text =~ s/\n/\r\n/g if $crlf;
    my $path = "$out/1x/d$d/$name";
    open(my $o, '>:raw', $path) or die "$path: $!\n";
    print $o $text;
    close $o or die "$path: $!\n";
    $bytes += length $text;
    push @{ $perdir[$d] }, $name;
    push @all, [$d, $name, length $text];
}

for my $d (0 .. 7) {
    my @names = sort @{ $perdir[$d] };
    for my $name (@names) {
        link("$out/1x/d$d/$name", "$out/4x/d$d/c${_}_$name") or die "link: $!\n" for 0 .. 3;
    }
    link("$out/1x/d$d/$_", "$out/sub/d$d/$_") or die "link: $!\n" for @names[0 .. 124];
}
printf "corpus: %d files, %d bytes, %d marker lines\n", scalar @files, $bytes, $markers;

# A small tree takes files in a fixed order that strides across all of 1x:
# each one whose size keeps the tree on course for its bytes (from half to
# twice what is left per file still to take), dealt round robin into its
# directories.
for my $tree (@small) {
    my ($name, $count, $budget, $dirs) = @$tree;
    my $step = int(@all / $count) || 1;
    ++$step while gcd($step, scalar @all) != 1;
    my ($left, $got) = ($budget, 0);
    for my $k (0 .. $#all) {
        last if $got == $count;
        my ($d, $file, $size) = @{ $all[$k * $step % @all] };
        my $pace = $left / ($count - $got);
        next if $size < $pace / 2 || $size > $pace * 2;
        my $dir = "$out/$name/d" . $got % $dirs;
        make_path($dir);
        link("$out/1x/d$d/$file", "$dir/$file") or die "link: $!\n";
        $left -= $size;
        ++$got;
    }
    die "corpus: no $count files for $name\n" if $got < $count;
    printf "%s: %d files, %d bytes\n", $name, $count, $budget - $left;
}

sub gcd { my ($x, $y) = @_; ($x, $y) = ($y, $x % $y) while $y; $x }

