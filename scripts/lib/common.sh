# Shell functions shared by scripts/setup and scripts/test (bash).
# shellcheck shell=bash

PELMORA_SRC=${PELMORA_SRC:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

log() { printf '%s: %s\n' "${LOG_TAG:-pelmora}" "$*"; }
warn() { printf '%s: warning: %s\n' "${LOG_TAG:-pelmora}" "$*" >&2; }
die() {
	printf '%s: error: %s\n' "${LOG_TAG:-pelmora}" "$*" >&2
	exit 1
}

# True when systemd is the init system (the test sd_booted() makes).
have_systemd() { [ -d /run/systemd/system ]; }

# The packages of scripts/deps, comments and blank lines dropped.
deps_list() {
	sed -e 's/#.*//' "$PELMORA_SRC/scripts/deps" | tr -s '[:blank:]' '\n' | sed '/^$/d'
}

# Prints the packages of the arguments that are not installed.
missing_packages() {
	local -A ok=()
	local p status name arch
	arch=$(dpkg --print-architecture)
	# one query for all (an unknown name only adds a complaint on stderr)
	while read -r status name; do
		[[ $status == ii* ]] && ok[$name]=1
	done < <(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' "$@" 2>/dev/null || true)
	for p in "$@"; do
		[ -n "${ok[$p]:-}" ] || [ -n "${ok[$p:$arch]:-}" ] || printf '%s\n' "$p"
	done
}

apt_lists_present() {
	compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null
}

install_deps() {
	local -a all missing
	mapfile -t all < <(deps_list)
	mapfile -t missing < <(missing_packages "${all[@]}")
	if [ "${#missing[@]}" -eq 0 ]; then
		log "packages: all ${#all[@]} installed"
		return 0
	fi
	log "packages: installing ${missing[*]}"
	local -a apt=(apt-get -o DPkg::Lock::Timeout=300 -o APT::Get::Assume-Yes=true)
	export DEBIAN_FRONTEND=noninteractive
	if ! apt_lists_present; then
		"${apt[@]}" update -q >/dev/null || die "apt-get update failed"
	fi
	if ! "${apt[@]}" install -q --no-install-recommends "${missing[@]}"; then
		log "packages: refreshing the package lists and trying again"
		"${apt[@]}" update -q >/dev/null || die "apt-get update failed"
		"${apt[@]}" install -q --no-install-recommends "${missing[@]}" ||
			die "apt-get install failed for: ${missing[*]}"
	fi
}

# Number of parallel compile jobs: the cores, but at most one per 2 GiB of
# memory (C++23 units with Boost headers are large).
build_jobs() {
	local cores mem_kb by_mem
	cores=$(nproc 2>/dev/null || echo 2)
	mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 4194304)
	by_mem=$((mem_kb / 2097152))
	[ "$by_mem" -lt 1 ] && by_mem=1
	[ "$cores" -lt "$by_mem" ] && echo "$cores" || echo "$by_mem"
}

# Number of unit and db tests run at once: twice the cores, since each test
# is a process of its own that spends much of its short life starting up or
# waiting for the test MariaDB (db tests are isolated, a database each); at
# most one per 512 MiB of memory (a sanitized test process takes about 200).
test_jobs() {
	local cores mem_kb by_mem jobs
	cores=$(nproc 2>/dev/null || echo 2)
	mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 4194304)
	by_mem=$((mem_kb / 524288))
	jobs=$((cores * 2))
	[ "$by_mem" -lt "$jobs" ] && jobs=$by_mem
	[ "$jobs" -lt 2 ] && jobs=2
	echo "$jobs"
}

# Number of host and end-to-end cases run at once (each in namespaces of its
# own): as many as the cores. A case waits for daemon start-ups, logins and
# deadlines, which another's work fills, but each sanitized command it starts
# costs about a second of a core; with twice the cores and the unit and db
# tests beside, two cores stayed fully busy and the phase took no less. At
# most one per GiB of memory (a case runs a sanitized daemon or several
# sanitized commands and their clients at once).
host_test_jobs() {
	local cores mem_kb by_mem jobs
	cores=$(nproc 2>/dev/null || echo 2)
	mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 4194304)
	by_mem=$((mem_kb / 1048576))
	jobs=$cores
	[ "$jobs" -lt 2 ] && jobs=2
	[ "$by_mem" -lt "$jobs" ] && jobs=$by_mem
	[ "$jobs" -lt 1 ] && jobs=1
	echo "$jobs"
}

# Configures (when needed) a build folder with Ninja: build_configure DIR ARGS...
# A folder configured with another generator is started afresh.
build_configure() {
	local dir=$1
	shift
	if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
		warn "$dir was configured with another generator; starting it afresh"
		rm -rf "$dir"
	fi
	local -a extra=()
	if command -v ccache >/dev/null 2>&1; then
		extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	fi
	cmake -S "$PELMORA_SRC" -B "$dir" -G Ninja "${extra[@]}" "$@" >"$dir.configure.log" 2>&1 || {
		cat "$dir.configure.log" >&2
		return 1
	}
}

# ccache: share hits between clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PELMORA_SRC}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# n random characters of 0-9, A-Z, a-z.
random_alnum() {
	local n=$1 out=""
	while [ "${#out}" -lt "$n" ]; do
		out+=$(openssl rand -base64 $((n * 2)) | tr -dc 'A-Za-z0-9')
	done
	printf '%s' "${out:0:n}"
}

# The mysql_native_password hash of a password ("*" and 40 upper-case hex),
# so that only hex ever goes into a statement.
native_password_hash() {
	printf '*%s' "$(printf '%s' "$1" | openssl sha1 -binary | openssl sha1 | awk '{print toupper($NF)}')"
}

# Writes the content of standard input to PATH with MODE (root-owned) through a
# temporary file in the same folder and one rename, only when it differs.
# Returns 0 when the file changed, 1 when it was already so.
install_content() {
	local path=$1 mode=$2 dir tmp
	dir=$(dirname "$path")
	tmp=$(mktemp "$dir/.pelmora-install.XXXXXX") || die "cannot write in $dir"
	cat >"$tmp"
	if [ -f "$path" ] && [ ! -L "$path" ] && cmp -s "$tmp" "$path" &&
		[ "$(stat -c '%a %u %g' "$path")" = "$(printf '%o' "0$mode") 0 0" ]; then
		rm -f "$tmp"
		return 1
	fi
	if ! { chmod "$mode" "$tmp" && chown 0:0 "$tmp" && mv -f "$tmp" "$path"; }; then
		rm -f "$tmp"
		die "cannot install $path"
	fi
	return 0
}

# install_file SOURCE PATH MODE
install_file() { install_content "$2" "$3" <"$1"; }

# --- MariaDB servers started without systemd ---------------------------------
# mariadb_start NAME DATADIR RUNDIR PORT LOGFILE: initialises DATADIR when
# empty, starts mariadbd in the background on 127.0.0.1:PORT with its socket
# and pid file in RUNDIR, and waits until it answers.
mariadb_start() {
	local name=$1 datadir=$2 rundir=$3 port=$4 logfile=$5
	local sock="$rundir/mysqld.sock" pidfile="$rundir/$name.pid"
	mkdir -p "$datadir" "$rundir"
	chown mysql:mysql "$datadir" "$rundir"
	chmod 0750 "$datadir"
	chmod 0755 "$rundir"
	if [ ! -d "$datadir/mysql" ]; then
		mariadb-install-db --no-defaults --user=mysql --datadir="$datadir" \
			--auth-root-authentication-method=socket --skip-test-db >"$logfile.install" 2>&1 || {
			cat "$logfile.install" >&2
			die "mariadb-install-db failed for $datadir"
		}
	fi
	touch "$logfile" && chown mysql:mysql "$logfile"
	# The server outlives the script: it gets none of the script's open
	# files beyond the three standard ones. Started under `flock FILE cmd`
	# (the lock of a shared machine), it held the lock as long as it ran.
	(
		for fd in /proc/"$BASHPID"/fd/*; do
			fd=${fd##*/}
			[ "$fd" -gt 2 ] && eval "exec $fd>&-"
		done
		exec setsid mariadbd --no-defaults --user=mysql --datadir="$datadir" \
			--socket="$sock" --pid-file="$pidfile" \
			--bind-address=127.0.0.1 --port="$port" --skip-name-resolve \
			--character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
			--default-time-zone=+00:00 --log-error="$logfile"
	) </dev/null >/dev/null 2>&1 &
	local pid=$!
	for _ in $(seq 1 300); do
		if mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; then
			return 0
		fi
		if ! kill -0 "$pid" 2>/dev/null; then
			tail -n 30 "$logfile" >&2
			die "mariadbd ($name) exited during start-up; see $logfile"
		fi
		sleep 0.2
	done
	tail -n 30 "$logfile" >&2
	die "mariadbd ($name) did not answer within 60 s; see $logfile"
}

# mariadb_stop PIDFILE: stops the server by its process id and waits.
mariadb_stop() {
	local pidfile=$1 pid
	[ -f "$pidfile" ] || return 0
	pid=$(cat "$pidfile" 2>/dev/null)
	case "$pid" in '' | *[!0-9]*) return 0 ;; esac
	kill -TERM "$pid" 2>/dev/null || return 0
	for _ in $(seq 1 300); do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.2
	done
	warn "mariadbd $pid did not stop within 60 s; killing it"
	kill -KILL "$pid" 2>/dev/null || true
}

# mariadb_root SOCKET: runs the statements of standard input as root over the
# socket (unix-socket authentication), batch output without column names.
mariadb_root() {
	mariadb --no-defaults --socket="$1" -uroot --batch --skip-column-names
}

# True when something listens on TCP 127.0.0.1:PORT.
port_in_use() {
	ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}
