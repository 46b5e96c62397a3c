// Every flag of corvel-cli, defined in one place. A flag is spelled with dashes on the command
// line (--admin-port; the underscore spelling is taken too) and stored under its underscore
// name; which command takes which flag is in command_table.cc, and its description below is
// what --help prints.
#include <gflags/gflags.h>

// Global.
DEFINE_string(host, "127.0.0.1", "address of the host's admin port");
DEFINE_int32(admin_port, 5090, "the host's admin port (1 to 65535)");
DEFINE_string(token_file, "",
              "file of the host's admin token (default: the file $KYV_ADMIN_TOKEN_FILE names, "
              "else var/admin.token, where hearthd run from this directory keeps it)");
DEFINE_int32(timeout, 30, "seconds to wait for an answer (at least 1; writes wait 90 unless given)");
DEFINE_bool(json, false, "print the answer as JSON (a list as an array, one thing as an object)");

// Clouds.
DEFINE_string(cloud, "", "the cloud (name or uuid)");
DEFINE_string(url, "", "vCenter address");
DEFINE_string(user, "", "vCenter user name");
DEFINE_string(password, "",
              "vCenter password (other users of the machine can read command lines: prefer "
              "--password-file or KYV_VCENTER_PASSWORD)");
DEFINE_string(password_file, "", "regular file whose first line is the vCenter password");
DEFINE_string(datacenter, "", "the vCenter datacenter");
DEFINE_string(mgmt_network, "", "port group of the SE management network");
DEFINE_string(se_template, "", "SE template name in vCenter");
DEFINE_string(uuid, "", "the cloud's uuid (default: \"cloud-\" and the name)");
DEFINE_bool(deactivate_vm_discovery, false, "do not discover the VMs");
DEFINE_bool(wait, false, "follow discovery until it completes or fails, showing its progress");
DEFINE_int32(wait_timeout, 300, "seconds --wait follows discovery (at least 1)");

// Dumps and diagnostics.
DEFINE_string(filter, "",
              "FIELD=VALUE or FIELD~TEXT terms, comma-separated; a record is shown when every "
              "term matches (= exact, ~ contains, any case)");
DEFINE_string(network, "", "only the port group of this name");

// SE VMs.
DEFINE_string(se_group, "", "the SE group's uuid");
DEFINE_int32(cpu, 1, "vCPUs of the SE VM");
DEFINE_int64(memory, 2048, "memory of the SE VM in MB");
DEFINE_string(se_name, "", "the SE VM's name");
DEFINE_string(mgmt_ip, "", "static management address a.b.c.d/len (default: DHCP)");
DEFINE_string(gateway, "", "default gateway of a static management address");
DEFINE_string(data_networks, "", "comma-separated port groups (uuid or name) of the data vNICs");
DEFINE_int32(step_timeout, 60, "seconds each step may wait (1 to 600)");

// Events.
DEFINE_int32(max, 0, "the newest N events only (0: all the host keeps)");
DEFINE_string(type, "", "only events of these kinds (comma-separated, any case)");
DEFINE_string(since, "",
              "only events since a time: a duration back from now (90s, 10m, 2h, 1d) or a UTC "
              "time (2026-01-31T12:00:00Z)");
DEFINE_bool(follow, false, "keep printing new events as the host raises them");
