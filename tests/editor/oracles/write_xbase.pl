#!/usr/bin/perl
# Writes a configuration data file with XBase.pm (libdbd-xbase-perl):
# write_xbase.pl OUT. Exit status 77 when the module is not installed.
use strict;
use warnings;

eval { require XBase; 1 } or exit 77;
my $out = $ARGV[0];
$out =~ s/\.dbf$//i;
my $table = XBase->create(
    name           => $out,
    version        => 3,
    field_names    => [qw(SERVERID PORT MAXCLIENTS LOGGING STARTDATE LOGDIR RATE)],
    field_types    => [qw(C N N L D C N)],
    field_lengths  => [20, 5, 4, 1, 8, 40, 7],
    field_decimals => [0, 0, 0, 0, 0, 0, 2],
) or die XBase->errstr;
$table->set_record(0, 'PLSERVER', 1234, 16, 1, '20200229', 'C:\LOG', 1.5) or die $table->errstr;
$table->set_record(1, 'SECOND', 4321, 8, 0, '20210301', 'D:\LOG', 2.25) or die $table->errstr;
$table->close;
