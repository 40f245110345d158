import zlib, struct, sys, math
def png(path, n):
    rows=[]
    r=n*0.2
    for y in range(n):
        row=bytearray([0])
        for x in range(n):
            cx,cy=x+0.5,y+0.5
            # rounded square
            dx=max(r-cx,0,cx-(n-r)); dy=max(r-cy,0,cy-(n-r))
            inside = dx*dx+dy*dy <= r*r
            if not inside:
                row+=bytes([0,0,0,0]); continue
            # letter V: two strokes from top corners to bottom centre
            u=cx/n; v=cy/n
            w=0.09
            top=0.22; bot=0.80
            on=False
            if top<=v<=bot:
                t=(v-top)/(bot-top)
                left=0.25+t*0.25; right=0.75-t*0.25
                on = abs(u-left)<w or abs(u-right)<w
            if on: row+=bytes([255,255,255,255])
            else: row+=bytes([0x2b,0x6c,0xb0,255])
        rows.append(bytes(row))
    raw=b''.join(rows)
    def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)
    data=b'\x89PNG\r\n\x1a\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',n,n,8,6,0,0,0))+chunk(b'IDAT',zlib.compress(raw,9))+chunk(b'IEND',b'')
    open(path,'wb').write(data)
png('32x32.png',32); png('128x128.png',128); png('128x128@2x.png',256); png('tray.png',22)
