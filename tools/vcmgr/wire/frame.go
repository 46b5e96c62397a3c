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

// MaxFrameBytes is the largest serialized RpcFrame accepted or sent, the length prefix excluded.
const MaxFrameBytes = 64 << 20

// Status values of answers that this side produces (Syserr codes).
const (
	StatusRPCFailure    = 3001
	StatusRPCBadRequest = 3005
)

// ErrFrameTooLarge reports a length prefix over MaxFrameBytes: the stream cannot be resynchronised.
var ErrFrameTooLarge = errors.New("frame over the size limit")

// WriteFrame encodes frame and writes it to w in one write.
func WriteFrame(w io.Writer, frame *pb.RpcFrame) error {
	body, err := proto.Marshal(frame)
	if err != nil {
		return fmt.Errorf("encoding frame: %w", err)
	}
	if len(body) > MaxFrameBytes {
		return ErrFrameTooLarge
	}
	buf := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(buf, uint32(len(body)))
	copy(buf[4:], body)
	_, err = w.Write(buf)
	return err
}

// ReadFrame reads one frame from r. It returns io.EOF at a clean end of stream, ErrFrameTooLarge
// for an oversized prefix, and an error for a body that is not an RpcFrame.
func ReadFrame(r io.Reader) (*pb.RpcFrame, error) {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(head[:])
	if n > MaxFrameBytes {
		return nil, ErrFrameTooLarge
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		if err == io.EOF {
			err = io.ErrUnexpectedEOF
		}
		return nil, err
	}
	frame := new(pb.RpcFrame)
	if err := proto.Unmarshal(body, frame); err != nil {
		return nil, fmt.Errorf("decoding frame: %w", err)
	}
	return frame, nil
}
