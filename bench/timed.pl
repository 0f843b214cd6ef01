#!/usr/bin/perl
# Runs a command and appends its wall time in microseconds to FILE. The clock
# starts when the command is started, so the time a shell spends on a long
# argument list before that is left out.
# Usage: timed.pl FILE COMMAND ARGS...
use strict;
use warnings;
use Time::HiRes qw(clock_gettime CLOCK_MONOTONIC);

my $file = shift;
my $t0 = clock_gettime(CLOCK_MONOTONIC);
system { $ARGV[0] } @ARGV;
my $t1 = clock_gettime(CLOCK_MONOTONIC);
die "timed.pl: $ARGV[0] failed\n" if $? != 0;
open(my $out, '>>', $file) or die "timed.pl: $file: $!\n";
printf $out "%d\n", ($t1 - $t0) * 1e6;
close $out or die "timed.pl: $file: $!\n";
