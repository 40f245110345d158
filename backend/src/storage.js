// Object storage: files under <data>/storage/<bucket>/<object name>, one
// row per object in storage.objects, whose row-level policies decide who may
// upload or sign. Signed addresses carry a token signed with the JWT secret.
import { mkdir, readFile, writeFile, rm } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { signJwt, verifyJwt } from './jwt.js';

export class StorageError extends Error {
  constructor(status, statusCode, error, message) {
    super(message);
    this.status = status;
    this.statusCode = statusCode;
    this.error = error;
  }
  body() {
    return { statusCode: String(this.statusCode), error: this.error, message: this.message };
  }
}

// Object names are relative paths of plain segments.
export function checkObjectName(name) {
  const segs = name.split('/');
  const ok =
    name.length > 0 &&
    name.length <= 1024 &&
    segs.every((s) => s.length > 0 && s !== '.' && s !== '..' && !/[\\\0]/.test(s));
  if (!ok) throw new StorageError(400, 400, 'Invalid Key', `Invalid key: ${name}`);
  return name;
}

function decodeSegment(seg) {
  try {
    return decodeURIComponent(seg);
  } catch {
    throw new StorageError(400, 400, 'Invalid Key', 'malformed percent-encoding in the object name');
  }
}

function splitTarget(rest) {
  const segs = rest.split('/').map(decodeSegment);
  const bucket = segs.shift();
  if (!bucket || !/^[\w.-]+$/.test(bucket)) throw new StorageError(400, 400, 'Invalid Bucket', 'Invalid bucket name');
  return { bucket, name: checkObjectName(segs.join('/')) };
}

const encodePath = (name) => name.split('/').map(encodeURIComponent).join('/');

export class Storage {
  constructor(root, secret) {
    this.root = root;
    this.secret = secret;
  }

  filePath(bucket, name) {
    return join(this.root, bucket, ...name.split('/'));
  }

  // The stored bytes of an object whose row exists; a missing file counts as
  // a missing object.
  async readObject(bucket, name) {
    try {
      return await readFile(this.filePath(bucket, name));
    } catch (e) {
      if (e.code === 'ENOENT') throw new StorageError(400, 404, 'not_found', 'Object not found');
      throw e;
    }
  }

  async readUpload(headers, body) {
    const type = String(headers['content-type'] ?? 'application/octet-stream');
    if (type.startsWith('multipart/form-data')) {
      let form;
      try {
        form = await new Request('http://upload.invalid/', { method: 'POST', headers: { 'content-type': type }, body }).formData();
      } catch {
        throw new StorageError(400, 400, 'Invalid Request', 'malformed multipart form');
      }
      for (const [, v] of form) {
        if (typeof v === 'object' && v && typeof v.arrayBuffer === 'function') {
          return { bytes: Buffer.from(await v.arrayBuffer()), mimetype: v.type || 'application/octet-stream' };
        }
      }
      throw new StorageError(400, 400, 'Invalid Request', 'No file in the upload');
    }
    return { bytes: body, mimetype: type };
  }

  // asRole(fn) runs fn(tx) in a transaction as the caller.
  async upload(asRole, rest, headers, body, claims) {
    const { bucket, name } = splitTarget(rest);
    const { bytes, mimetype } = await this.readUpload(headers, body);
    const upsert = String(headers['x-upsert'] ?? 'false') === 'true';
    const id = await asRole(async (tx) => {
      const b = await tx.query(`select id from storage.buckets where id = $1`, [bucket]);
      if (!b.rows[0]) throw new StorageError(404, 404, 'Bucket not found', 'Bucket not found');
      const meta = JSON.stringify({ mimetype, size: bytes.length });
      const owner = claims.role === 'authenticated' ? claims.sub : null;
      const sql = upsert
        ? `insert into storage.objects (bucket_id, name, owner, metadata) values ($1, $2, $3, $4::jsonb)
           on conflict (bucket_id, name) do update set metadata = excluded.metadata, owner = excluded.owner, updated_at = now()
           returning id`
        : `insert into storage.objects (bucket_id, name, owner, metadata) values ($1, $2, $3, $4::jsonb) returning id`;
      let res;
      try {
        res = await tx.query(sql, [bucket, name, owner, meta]);
      } catch (e) {
        if (e.code === '23505') throw new StorageError(400, 409, 'Duplicate', 'The resource already exists');
        if (e.code === '42501') throw new StorageError(403, 403, 'Unauthorized', 'new row violates row-level security policy');
        throw e;
      }
      const file = this.filePath(bucket, name);
      await mkdir(dirname(file), { recursive: true, mode: 0o700 });
      await writeFile(file, bytes, { mode: 0o600 });
      return res.rows[0].id;
    });
    return { Key: `${bucket}/${name}`, Id: id };
  }

  async visible(asRole, bucket, name) {
    return asRole(async (tx) => {
      const r = await tx.query(`select metadata from storage.objects where bucket_id = $1 and name = $2`, [bucket, name]);
      return r.rows[0] ?? null;
    });
  }

  async sign(asRole, rest, expiresIn) {
    const { bucket, name } = splitTarget(rest);
    const secs = Number(expiresIn);
    if (!Number.isFinite(secs) || secs <= 0) throw new StorageError(400, 400, 'Invalid Request', 'expiresIn must be a positive number');
    if (!(await this.visible(asRole, bucket, name))) throw new StorageError(400, 404, 'not_found', 'Object not found');
    const now = Math.floor(Date.now() / 1000);
    const token = signJwt({ url: `${bucket}/${name}`, iat: now, exp: now + Math.floor(secs) }, this.secret);
    return { signedURL: `/object/sign/${bucket}/${encodePath(name)}?token=${token}` };
  }

  async serveSigned(pg, rest, token) {
    const { bucket, name } = splitTarget(rest);
    let claims;
    try {
      claims = verifyJwt(token ?? '', this.secret);
    } catch (e) {
      throw new StorageError(400, 400, 'InvalidJWT', e.message);
    }
    if (claims.url !== `${bucket}/${name}`) throw new StorageError(400, 400, 'InvalidSignature', 'The url do not match the signature');
    const r = await pg.query(`select metadata from storage.objects where bucket_id = $1 and name = $2`, [bucket, name]);
    if (!r.rows[0]) throw new StorageError(400, 404, 'not_found', 'Object not found');
    return { bytes: await this.readObject(bucket, name), mimetype: r.rows[0].metadata.mimetype };
  }

  async serveAuthenticated(asRole, rest) {
    const { bucket, name } = splitTarget(rest);
    const meta = await this.visible(asRole, bucket, name);
    if (!meta) throw new StorageError(400, 404, 'not_found', 'Object not found');
    return { bytes: await this.readObject(bucket, name), mimetype: meta.mimetype };
  }

  // Drops the rows of every object under a folder prefix (owner rights,
  // account deletion) and answers the files to remove after the commit.
  async dropFolder(tx, bucket, prefix) {
    const r = await tx.query(`delete from storage.objects where bucket_id = $1 and starts_with(name, $2) returning name`, [
      bucket,
      prefix,
    ]);
    return r.rows.map((row) => this.filePath(bucket, row.name));
  }

  async removeFiles(files) {
    for (const f of files) await rm(f, { force: true });
  }
}
