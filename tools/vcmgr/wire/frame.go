// Package wire speaks the framed protobuf protocol of the vCenter manager link: each frame is a
// 4-byte big-endian length followed by one serialized kyv.RpcFrame.
package wire

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"

	"google.golang.org/protobuf/proto"

	"kyv/pb"
)

// MaxFrameBytes is the largest serialized RpcFrame sent, and by default accepted, the length
// prefix excluded: the connector's own limit.
const MaxFrameBytes = 64 << 20

// firstChunk is the buffer a frame's body is first read into; it doubles as bytes arrive, so a
// length prefix alone costs no more than this.
const firstChunk = 16 << 10

// Status values of answers that this side produces (Syserr codes).
const (
	StatusRPCFailure    = 3001
	StatusRPCBadRequest = 3005
)

// ErrFrameTooLarge reports a length prefix over MaxFrameBytes: the stream cannot be resynchronised.
var ErrFrameTooLarge = errors.New("frame over the size limit")

// WriteFrame encodes frame and writes it to w in one write.
func WriteFrame(w io.Writer, frame *pb.RpcFrame) error {
	buf, err := encodeFrame(frame)
	if err != nil {
		return err
	}
	_, err = w.Write(buf)
	return err
}

// encodeFrame returns the frame with its length prefix.
func encodeFrame(frame *pb.RpcFrame) ([]byte, error) {
	size := proto.Size(frame)
	if size > MaxFrameBytes {
		return nil, ErrFrameTooLarge
	}
	buf := make([]byte, 4, 4+size)
	buf, err := proto.MarshalOptions{UseCachedSize: true}.MarshalAppend(buf, frame)
	if err != nil {
		return nil, fmt.Errorf("encoding frame: %w", err)
	}
	binary.BigEndian.PutUint32(buf, uint32(len(buf)-4))
	return buf, nil
}

// ReadFrame reads one frame of at most MaxFrameBytes from r. It returns io.EOF at a clean end of
// stream, ErrFrameTooLarge for an oversized prefix, and an error for a body that is not an
// RpcFrame.
func ReadFrame(r io.Reader) (*pb.RpcFrame, error) {
	f, _, err := ReadFrameLimited(r, MaxFrameBytes, nil)
	return f, err
}

// ReadFrameLimited reads one frame of at most max bytes from r. The body is read into a buffer
// that starts small and doubles as its bytes arrive, never past the announced length, so a
// prefix whose body does not come holds little. Before each growth grow is told the buffer's new
// capacity; an error from it ends the read with that error (nil grow allows any). n is the
// body's length (what grow was last granted is at least that).
func ReadFrameLimited(r io.Reader, max int, grow func(capacity int) error) (frame *pb.RpcFrame, n int, err error) {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return nil, 0, err
	}
	size := binary.BigEndian.Uint32(head[:])
	if uint64(size) > uint64(max) {
		return nil, 0, fmt.Errorf("%w: %d bytes announced, at most %d accepted", ErrFrameTooLarge, size, max)
	}
	n = int(size)
	var body []byte
	for len(body) < n {
		if len(body) == cap(body) {
			next := 2 * cap(body)
			if next < firstChunk {
				next = firstChunk
			}
			if next > n {
				next = n
			}
			if grow != nil {
				if err := grow(next); err != nil {
					return nil, n, err
				}
			}
			bigger := make([]byte, len(body), next)
			copy(bigger, body)
			body = bigger
		}
		got, err := r.Read(body[len(body):cap(body)])
		body = body[:len(body)+got]
		if err != nil && len(body) < n {
			if err == io.EOF {
				err = io.ErrUnexpectedEOF
			}
			return nil, n, err
		}
	}
	frame = new(pb.RpcFrame)
	if err := proto.Unmarshal(body, frame); err != nil {
		return nil, n, fmt.Errorf("decoding frame: %w", err)
	}
	return frame, n, nil
}
