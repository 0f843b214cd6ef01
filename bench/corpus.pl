#!/usr/bin/perl
# Builds the benchmark corpus from a tree of C headers, deterministically:
#   OUT/1x/d0..d7   every header once, flattened to a unique name, dealt round
#                   robin into eight directories; a marker line (";*" and the
#                   declaration, in a comment block) before each one-line
#                   function declaration; one file in four with CR LF line
#                   ends; one in fifty cut by a Ctrl-Z with a marker behind it
#   OUT/4x/d0..d7   four hard-linked copies of every file of 1x (c0_ .. c3_)
#   OUT/sub/d0..d7  the first 125 files of each directory of 1x, hard-linked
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

remove_tree("$out/1x", "$out/4x", "$out/sub");
make_path(map { ("$out/1x/d$_", "$out/4x/d$_", "$out/sub/d$_") } 0 .. 7);

my (%taken, @perdir, $bytes, $markers);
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
}

for my $d (0 .. 7) {
    my @names = sort @{ $perdir[$d] };
    for my $name (@names) {
        link("$out/1x/d$d/$name", "$out/4x/d$d/c${_}_$name") or die "link: $!\n" for 0 .. 3;
    }
    link("$out/1x/d$d/$_", "$out/sub/d$d/$_") or die "link: $!\n" for @names[0 .. 124];
}
printf "corpus: %d files, %d bytes, %d marker lines\n", scalar @files, $bytes, $markers;
