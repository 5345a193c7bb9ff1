# Sourced by the scripts that need a folder's npm packages.

# install_locked_packages DIR: installs DIR's packages from its lock file when
# nothing is installed yet or the lock file changed since the last install.
install_locked_packages() {
  (
    cd "$1" || exit 1
    if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
      npm ci --no-audit --no-fund --loglevel=error
    fi
  )
}
