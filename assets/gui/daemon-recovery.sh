#!/bin/sh
# Starts or restarts veltod.service for the desktop program when the daemon stops answering.
#
#   daemon-recovery.sh EXPECTED_PID OWNER_PID OWNER_START CONTROL_VERSION
#
# EXPECTED_PID is the service's main process the GUI saw silent (0: start only). OWNER_PID and
# OWNER_START (field 22 of /proc/<pid>/stat) name the GUI that asked: when it is gone, or its
# process id now belongs to another process, nothing is changed. The GUI runs this text as the
# user first; only the installed, root-owned copy is ever run through pkexec, which passes no
# environment on.
#
# Exit codes: 0 done, 10 nothing to do, 11 not active, 12 owner gone, 13 access denied,
# 20 failure of this script, 30 + n systemctl failed with exit code n.

recovery_unit=veltod.service
recovery_socket=/run/velto/control.sock

PATH=/usr/sbin:/usr/bin:/sbin:/bin
# Tests put stub tools first; pkexec never carries the variable over.
if [ -n "${VELTO_RECOVERY_TOOLS:-}" ]; then PATH=$VELTO_RECOVERY_TOOLS:$PATH; fi
export PATH
LC_ALL=C
export LC_ALL

# The unit's ActiveState.
recovery_status() {
  systemctl show -p ActiveState --value "$recovery_unit" 2>/dev/null
}

# The unit's main process id, 0 when none or unreadable.
recovery_main_pid() {
  recovery_pid=$(systemctl show -p MainPID --value "$recovery_unit" 2>/dev/null)
  case $recovery_pid in
    '' | *[!0-9]*) echo 0 ;;
    *) echo "$recovery_pid" ;;
  esac
}

# True while OWNER_PID is the process that started with OWNER_START. The fields are read after
# the last ")", so a process name holding blanks or parentheses cannot shift them.
recovery_owner_alive() {
  recovery_want=$2
  recovery_stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  case $recovery_stat in
    *')'*) ;;
    *) return 1 ;;
  esac
  recovery_rest=${recovery_stat##*)}
  set -f
  # shellcheck disable=SC2086
  set -- $recovery_rest
  set +f
  # Field 3 (the state) is the first after the name, so field 22 is the twentieth.
  [ "$#" -ge 20 ] || return 1
  [ "${20}" = "$recovery_want" ]
}

# True when the control socket answers at all: any HTTP status, a refusal (401, 403) included,
# proves the daemon alive.
recovery_control_alive() {
  recovery_code=$(curl --unix-socket "$recovery_socket" --max-time 0.75 -s -o /dev/null \
    -w '%{http_code}' -H "X-Velto-Control-Version: $1" http://velto/v1/version 2>/dev/null)
  case $recovery_code in
    [1-9][0-9][0-9]) return 0 ;;
  esac
  return 1
}

# systemctl OPERATION on the unit, without waiting for the job: 0, 13 for a refusal, else 30 + n.
recovery_systemctl() {
  recovery_out=$(systemctl --no-block --no-ask-password "$1" "$recovery_unit" 2>&1)
  recovery_rc=$?
  [ "$recovery_rc" -eq 0 ] && return 0
  case $recovery_out in
    *'Access denied'* | *'Interactive authentication required'*) return 13 ;;
  esac
  # systemctl's own code for insufficient privileges.
  [ "$recovery_rc" -eq 4 ] && return 13
  [ "$recovery_rc" -le 225 ] || return 20
  return $((30 + recovery_rc))
}

recovery_start() {
  recovery_owner_alive "$1" "$2" || return 12
  recovery_systemctl start
}

# EXPECTED_PID OWNER_PID OWNER_START CONTROL_VERSION
recovery_run() {
  recovery_state=$(recovery_status)
  if [ "$1" = 0 ] || [ "$recovery_state" = inactive ] || [ "$recovery_state" = failed ]; then
    case $recovery_state in
      inactive | failed) ;;
      *) return 10 ;;
    esac
    recovery_start "$2" "$3"
    return
  fi
  [ "$recovery_state" = active ] || return 10
  [ "$(recovery_main_pid)" = "$1" ] || return 10
  # Asked here, by the process that will send the stop, after any password prompt.
  recovery_control_alive "$4" && return 10
  recovery_state=$(recovery_status)
  case $recovery_state in
    inactive | failed)
      recovery_start "$2" "$3"
      return
      ;;
    active) ;;
    *) return 10 ;;
  esac
  [ "$(recovery_main_pid)" = "$1" ] || return 10
  recovery_owner_alive "$2" "$3" || return 12
  # From the stop on, the owner's end does not end this process, however it comes: its SIGTERM
  # as it goes away, or a terminal's interrupt or hang-up to its whole process group.
  trap '' HUP INT TERM
  recovery_systemctl stop || return
  # No time limit: once systemd has taken the stop, this process owns the start that follows,
  # even when the GUI is gone by then.
  while :; do
    recovery_state=$(recovery_status)
    case $recovery_state in
      inactive | failed)
        recovery_systemctl start
        return
        ;;
      activating) return 10 ;;
      active) [ "$(recovery_main_pid)" = "$1" ] || return 10 ;;
    esac
    sleep 0.5
  done
}

# The entry: checks the arguments and keeps every unexpected end apart from systemctl's codes.
recovery_main() {
  [ "$#" -eq 4 ] || return 20
  for recovery_arg in "$1" "$2" "$3" "$4"; do
    case $recovery_arg in
      '' | *[!0-9]* | 0?*) return 20 ;;
    esac
  done
  recovery_run "$@"
  recovery_result=$?
  case $recovery_result in
    0 | 10 | 11 | 12 | 13) return "$recovery_result" ;;
  esac
  [ "$recovery_result" -ge 30 ] && return "$recovery_result"
  return 20
}

recovery_main "$@"
exit $?
