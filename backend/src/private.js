// Everything the stand-in keeps in its data folder (its keys, the database, members' uploads) is the
// user's alone: folders 0700, files 0600, whatever the umask it was started with.
import fs from 'node:fs';
import { join } from 'node:path';

const OTHERS = 0o077;

// New files and folders of this process leave group and others out. PGlite's file layer also sets each
// file it creates to 0666 with chmod, past the umask, so chmod is held to the same rule.
export function keepNewFilesPrivate() {
  process.umask(OTHERS);
  if (fs.chmodSync.keepsPrivate) return;
  const wrap = (original) => {
    const f = function (target, mode, ...rest) {
      const m = typeof mode === 'number' ? mode & ~OTHERS : mode;
      return original.call(this, target, m, ...rest);
    };
    f.keepsPrivate = true;
    return f;
  };
  fs.chmodSync = wrap(fs.chmodSync);
  fs.fchmodSync = wrap(fs.fchmodSync);
}

// Takes group and others out of a folder and everything in it, as an earlier stand-in may have left them.
export function makePrivate(dir) {
  const st = fs.lstatSync(dir, { throwIfNoEntry: false });
  if (!st || st.isSymbolicLink()) return;
  if (st.isDirectory()) {
    if ((st.mode & 0o777) !== 0o700) fs.chmodSync(dir, 0o700);
    for (const name of fs.readdirSync(dir)) makePrivate(join(dir, name));
  } else if (st.mode & OTHERS) {
    fs.chmodSync(dir, st.mode & 0o700);
  }
}
